'use strict';

// The replay's two data structures: a heap of things due, and a typed array that grows.

const INITIAL_CAPACITY = 1024;

// A binary heap of things due at times ({ due, seq }), earliest first, and
// among equal times in the order of their seq.
class TimeHeap {
  #items = [];

  get size() {
    return this.#items.length;
  }

  peek() {
    return this.#items[0];
  }

  push(item) {
    const items = this.#items;
    let i = items.push(item) - 1;
    while (i > 0) {
      const parent = (i - 1) >> 1;
      if (!before(item, items[parent])) break;
      items[i] = items[parent];
      i = parent;
    }
    items[i] = item;
  }

  pop() {
    const items = this.#items;
    const top = items[0];
    const last = items.pop();
    if (items.length > 0) {
      let i = 0;
      for (;;) {
        let child = 2 * i + 1;
        if (child >= items.length) break;
        if (child + 1 < items.length && before(items[child + 1], items[child])) child++;
        if (!before(items[child], last)) break;
        items[i] = items[child];
        i = child;
      }
      items[i] = last;
    }
    return top;
  }
}

function before(a, b) {
  return a.due < b.due || (a.due === b.due && a.seq < b.seq);
}

// A typed array that grows as values are pushed.
class Growing {
  constructor(Type) {
    this.Type = Type;
    this.array = new Type(INITIAL_CAPACITY);
    this.length = 0;
  }

  push(value) {
    if (this.length === this.array.length) {
      const larger = new this.Type(this.array.length * 2);
      larger.set(this.array);
      this.array = larger;
    }
    this.array[this.length++] = value;
  }

  // The values pushed, in a typed array of their own.
  values() {
    return this.array.slice(0, this.length);
  }
}

module.exports = { Growing, TimeHeap };
