#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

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

// Random adds, lookups and removals against std::unordered_map. The ids
// are ones a fixed multiplicative hash would pile into few slots: multiples
// of 2^32, and a small set of neighbours.
TEST(IdIndexTest, AgreesWithAMapModel) {
  for (uint32_t seed : {1u, 2u, 3u}) {
    IdIndex<int> index(HashKey{seed, 99});
    std::unordered_map<uint64_t, int*> model;
    std::vector<int> values(64);
    std::mt19937_64 random(seed);
    auto draw = [&] {
      return random() % 2 == 0 ? (random() % 3000) << 32 : random() % 3000;
    };
    for (int step = 0; step < 200000; ++step) {
      const auto key = index.KeyOf(draw());
      const auto known = model.find(key.id);
      ASSERT_EQ(index.Find(key), known == model.end() ? nullptr : known->second);
      // Grow to a few thousand, shrink to none, and again.
      const bool growing = (step / 20000) % 2 == 0;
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
