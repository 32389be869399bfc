'use strict';

// The replay's data structures: a heap of things due, a typed array that
// grows, and the timeline of a recording's parts.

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

// Places each part of a recording on the first part's timeline, by the
// difference of the headers' clocks; a part that starts before the latest
// line of the one before starts at that line, so that time never runs back.
class Timeline {
  constructor() {
    this.parts = 0;
    this.firstClock = 0;
    this.offset = 0;
    this.partT = 0;     // the latest t within the part
    this.latest = 0;    // the latest time on the timeline
  }

  // The line's time on the timeline; a header starts a part.
  place(line, lineNo) {
    if (line.e === 'header') {
      if (this.parts === 0) this.firstClock = line.clock;
      this.parts++;
      this.offset = Math.max(line.clock - this.firstClock, this.latest);
      this.partT = 0;
    }
    if (line.t < this.partT) throw new Error(`line ${lineNo} goes back in time: t ${line.t} after ${this.partT}`);
    this.partT = line.t;
    this.latest = Math.max(this.latest, this.offset + line.t);
    return this.latest;
  }
}

module.exports = { Growing, TimeHeap, Timeline };
