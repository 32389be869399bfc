#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "failing_allocator.h"
#include "id_index.h"
#include "keyed_hash.h"
#include "tag_dictionary.h"

namespace pairlot {
namespace {

// The published test vector: key 00..0f, message 00..0e.
TEST(SipHashTest, MatchesTheReferenceVector) {
  const HashKey key{0x0706050403020100u, 0x0f0e0d0c0b0a0908u};
  unsigned char message[15];
  for (int i = 0; i < 15; ++i) message[i] = static_cast<unsigned char>(i);
  EXPECT_EQ((SipHash<2, 4>(key, message, sizeof message)), 0xa129ca6149be45e5u);
}

TEST(SipHashTest, DependsOnTheKeyAndEveryByte) {
  const HashKey a{1, 2};
  const HashKey b{1, 3};
  const uint64_t id = 42;
  EXPECT_NE(SipHash(a, &id, 8), SipHash(b, &id, 8));
  EXPECT_NE(SipHash(a, "ab", 2), SipHash(a, "ab\0", 3));
  EXPECT_NE(SipHash(a, "", 0), SipHash(a, "\0", 1));
}

// Random adds, lookups and removals against std::map. The ids are ones a
// fixed multiplicative hash would pile into few slots: multiples of 2^32,
// and a small set of neighbours. After every step the table keeps its shape:
// no array when empty, else a power of two of at least 8 slots.
TEST(IdIndexTest, AgreesWithAMapModel) {
  for (uint32_t seed : {1u, 2u, 3u}) {
    IdIndex<int> index(HashKey{seed, 99});
    std::map<uint64_t, int*> model;
    std::vector<int> values(64);
    std::mt19937_64 random(seed);
    auto draw = [&] {
      return random() % 2 == 0 ? (random() % 3000) << 32 : random() % 3000;
    };
    for (int step = 0; step < 200000; ++step) {
      // Grow to a few thousand, shrink to none, and again. While shrinking,
      // half the ids are ones held: random ones alone would mostly miss,
      // and the table would settle near a thousand instead of emptying.
      const bool growing = (step / 20000) % 2 == 0;
      uint64_t id = draw();
      if (!growing && !model.empty() && random() % 2 == 0) {
        const auto held = model.lower_bound(id);
        id = held == model.end() ? model.begin()->first : held->first;
      }
      const auto key = index.KeyOf(id);
      const auto known = model.find(key.id);
      ASSERT_EQ(index.Find(key), known == model.end() ? nullptr : known->second);
      if (known == model.end() && (growing || random() % 8 == 0)) {
        int* value = &values[random() % values.size()];
        index.Reserve(index.size() + 1);
        index.Add(key, value);
        model[key.id] = value;
      } else if (known != model.end() && random() % 4 == 0) {
        int* value = &values[random() % values.size()];
        index.Replace(key, value);
        known->second = value;
      } else if (known != model.end()) {
        index.Remove(key);
        model.erase(known);
      }
      ASSERT_EQ(index.size(), model.size());
      const size_t capacity = index.capacity();
      ASSERT_EQ(capacity == 0, index.size() == 0) << "step " << step;
      ASSERT_TRUE(capacity == 0 ||
                  (capacity >= 8 && (capacity & (capacity - 1)) == 0))
          << "capacity " << capacity << " at step " << step;
      ASSERT_LE(index.size(), index.capacity() * 0.75);
      if (index.size() * 8 > index.capacity()) continue;
      ASSERT_TRUE(index.size() == 0 || index.capacity() <= 16)
          << "a table at most an eighth full must have shrunk";
    }
    for (const auto& [id, value] : model) {
      ASSERT_EQ(index.Find(index.KeyOf(id)), value);
    }
  }
}

// Ids that differ only above bit 32 must spread over the home slots, and
// two pools must not hash an id alike: else a client could pile its ids
// into one run of slots.
TEST(IdIndexTest, HashesAllOfTheIdUnderThePoolsKey) {
  const IdIndex<int> index(HashKey{1, 2});
  const IdIndex<int> other(HashKey{3, 4});
  std::set<uint64_t> homes;
  int alike = 0;
  for (uint64_t k = 0; k < 1024; ++k) {
    const uint64_t id = k << 32;
    homes.insert(index.KeyOf(id).hash % 1024);
    alike += index.KeyOf(id).hash == other.KeyOf(id).hash;
  }
  EXPECT_GT(homes.size(), 512u);  // about 647 for a random hash
  EXPECT_EQ(alike, 0);
}

TEST(IdIndexTest, EmptiedIndexHoldsNoArray) {
  IdIndex<int> index(HashKey{5, 6});
  int value = 0;
  EXPECT_EQ(index.capacity(), 0u);
  EXPECT_EQ(index.Find(index.KeyOf(0)), nullptr);
  index.Reserve(100000);
  for (uint64_t id = 0; id < 100000; ++id) index.Add(index.KeyOf(id), &value);
  EXPECT_GE(index.capacity(), 131072u);
  for (uint64_t id = 0; id < 100000; ++id) index.Remove(index.KeyOf(id));
  EXPECT_EQ(index.capacity(), 0u);
}

// Texts that differ in one byte, by length, by NUL or by a replacement
// character stay apart, on both sides of the inline limit of 8 bytes.
TEST(TagDictionaryTest, KeepsTextsByteExact) {
  const std::vector<std::string> texts = {
      "", std::string(1, '\0'), std::string(2, '\0'), "a", std::string("a\0", 2),
      "\xEF\xBF\xBD", "\xEF\xBF\xBD\xEF\xBF\xBD", "12345678", "12345679",
      "123456789", "12345678\xEF\xBF\xBD", std::string(300, 'x'),
      std::string(299, 'x') + "y", std::string("abcdefgh\0", 9)};
  TagDictionary dictionary(HashKey{7, 8});
  const TagNumbers numbers = dictionary.Intern(texts, texts);
  EXPECT_EQ(dictionary.size(), texts.size());
  for (const std::string& text : texts) {
    const uint32_t number = dictionary.Find(text);
    ASSERT_NE(number, 0u) << text;
    EXPECT_EQ(dictionary.Text(number), text);
    EXPECT_EQ(dictionary.Count(number), 2u);
  }
  EXPECT_EQ(dictionary.Find("1234567"), 0u);
  dictionary.Release(numbers);
  EXPECT_EQ(dictionary.size(), 0u);
  for (const std::string& text : texts) EXPECT_EQ(dictionary.Find(text), 0u);
}

// A slot keeps only the low 32 bits of its text's hash, and under this key
// these two texts share them: the texts themselves must tell them apart.
TEST(TagDictionaryTest, TextsWhoseSlotHashesCollideStayApart) {
  const HashKey key{7, 8};
  ASSERT_EQ(static_cast<uint32_t>(SipHash(key, "tag66685", 8)),
            static_cast<uint32_t>(SipHash(key, "tag67443", 8)));
  TagDictionary dictionary(key);
  const TagNumbers first = dictionary.Intern({"tag66685"}, {});
  const TagNumbers second = dictionary.Intern({"tag67443"}, {"tag66685"});
  EXPECT_EQ(dictionary.size(), 2u);
  const uint32_t a = dictionary.Find("tag66685");
  const uint32_t b = dictionary.Find("tag67443");
  ASSERT_NE(a, b);
  EXPECT_EQ(dictionary.Text(a), "tag66685");
  EXPECT_EQ(dictionary.Text(b), "tag67443");
  EXPECT_EQ(dictionary.Count(a), 2u);
  EXPECT_EQ(dictionary.Count(b), 1u);
  dictionary.Release(second);
  EXPECT_EQ(dictionary.Find("tag67443"), 0u);
  EXPECT_EQ(dictionary.Find("tag66685"), a);
  dictionary.Release(first);
  EXPECT_EQ(dictionary.size(), 0u);
}

// The entries grow by doubling: interning n new texts one call at a time
// allocates O(log n) times, not once per call. The texts fit inside their
// entries and each record inside itself, so only the growth allocates.
TEST(TagDictionaryTest, GrowsByDoublingNotByEachNewText) {
  constexpr int kTexts = 20000;
  TagDictionary dictionary(HashKey{1, 1});
  std::vector<TagNumbers> held;
  held.reserve(kTexts);
  std::vector<std::string> own(1);
  own[0].reserve(16);
  const std::vector<std::string> none;
  const size_t before = failing_allocator::allocated;
  for (int i = 0; i < kTexts; ++i) {
    char text[16];
    std::snprintf(text, sizeof text, "t%d", i);
    own[0] = text;
    held.push_back(dictionary.Intern(own, none));
  }
  const size_t allocations = failing_allocator::allocated - before;
  EXPECT_EQ(dictionary.size(), static_cast<size_t>(kTexts));
  EXPECT_LT(allocations, 64u);  // two arrays, each about 15 doublings
  for (const TagNumbers& numbers : held) dictionary.Release(numbers);
}

// A dictionary that goes away while texts are still counted frees them.
TEST(TagDictionaryTest, DestructorFreesTheTextsStillHeld) {
  const std::vector<std::string> texts = {std::string(40, 'a'),
                                          std::string(9, 'b'), "short"};
  const size_t live = failing_allocator::Live();
  {
    TagDictionary dictionary(HashKey{1, 1});
    const TagNumbers numbers = dictionary.Intern(texts, texts);
  }
  EXPECT_EQ(failing_allocator::Live(), live);
}

// Random interning and releasing of records against a map of counts.
TEST(TagDictionaryTest, AgreesWithACountModel) {
  std::mt19937 random(11);
  TagDictionary dictionary(HashKey{9, 10});
  std::map<std::string, uint32_t> model;
  std::vector<TagNumbers> held;
  auto text = [&] {
    const int k = random() % 40;
    return k < 20 ? std::string(k % 3, 't') + std::to_string(k)
                  : std::string(10 + k, 'u') + std::to_string(k);
  };
  for (int step = 0; step < 50000; ++step) {
    if (held.empty() || random() % 2 == 0) {
      std::vector<std::string> own, refused;
      for (int i = random() % 4; i > 0; --i) own.push_back(text());
      for (int i = random() % 3; i > 0; --i) refused.push_back(text());
      held.push_back(dictionary.Intern(own, refused));
      for (const auto* texts : {&own, &refused}) {
        for (const std::string& t : *texts) ++model[t];
      }
      const TagNumbers& numbers = held.back();
      ASSERT_EQ(numbers.Own().size(), own.size());
      for (uint32_t n : numbers.Own()) {
        ASSERT_NE(std::find(own.begin(), own.end(), dictionary.Text(n)),
                  own.end());
      }
    } else {
      const size_t i = random() % held.size();
      for (uint32_t n : held[i].All()) {
        const std::string t(dictionary.Text(n));
        if (--model[t] == 0) model.erase(t);
      }
      dictionary.Release(held[i]);
      held[i] = std::move(held.back());
      held.pop_back();
    }
    ASSERT_EQ(dictionary.size(), model.size());
    if (step % 500 == 0) {
      for (const auto& [t, count] : model) {
        ASSERT_EQ(dictionary.Count(dictionary.Find(t)), count) << t;
      }
    }
  }
}

}  // namespace
}  // namespace pairlot
