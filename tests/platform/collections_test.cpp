#include "TYNCollections.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

std::vector<std::string> Texts(const TYNListValTYNUnicodeString& list) {
    std::vector<std::string> out;
    for (const auto& s : list)
        out.push_back(s.ToUTF8());
    return out;
}

TEST(StringList, IsOneBasedForAppendLocateInsertAndRemove) {
    TYNListValTYNUnicodeString list;
    list.Append("a");
    list.Append("b");
    list.Append("a");
    EXPECT_EQ(list[1].ToUTF8(), "a");
    EXPECT_EQ(list.Locate("a"), 1);
    EXPECT_EQ(list.Locate("a", 2), 3);
    EXPECT_EQ(list.Locate("z"), 0);
    list.InsertAt(1, "first");
    list.InsertAt(list.Size() + 1, "last");
    EXPECT_EQ(Texts(list), (std::vector<std::string>{"first", "a", "b", "a", "last"}));
    list.RemovePosition(2);
    list.RemovePosition(0); // out of range: ignored
    list.RemovePosition(99);
    EXPECT_EQ(Texts(list), (std::vector<std::string>{"first", "b", "a", "last"}));
    EXPECT_EQ(list.RemoveLast().ToUTF8(), "last");
    list.Append(list);
    EXPECT_EQ(Texts(list), (std::vector<std::string>{"first", "b", "a", "first", "b", "a"}));
    list.RemoveAll();
    EXPECT_TRUE(list.RemoveLast().IsEmpty());
}

TEST(Dictionary, KeepsInsertionOrderReplacesInPlaceAndRemoves) {
    TYNUnicodeString v1("1"), v2("2"), v3("3"), v4("4");
    TYNHashDico dico;
    dico.Put("zeta", &v1);
    dico.Put("alpha", &v2);
    dico.Put("mid", &v3);
    dico.Put("zeta", &v4); // replaces, keeps position
    std::vector<std::string> keys;
    for (const auto& [key, value] : dico)
        keys.push_back(key.ToUTF8());
    EXPECT_EQ(keys, (std::vector<std::string>{"zeta", "alpha", "mid"}));
    EXPECT_EQ(dico.Get("zeta"), &v4);
    EXPECT_TRUE(dico.Remove("zeta"));
    EXPECT_FALSE(dico.Remove("zeta"));
    EXPECT_FALSE(dico.Has("zeta"));
    // Entries after the removed one are still found at their new positions.
    EXPECT_EQ(dico.Get("alpha"), &v2);
    EXPECT_EQ(dico.Get("mid"), &v3);
    dico.Put("new", &v1);
    EXPECT_EQ(dico.Get("new"), &v1);
    EXPECT_EQ(dico.Size(), 3);
    dico.RemoveAll();
    EXPECT_EQ(dico.Get("alpha"), nullptr);
}

TEST(Dictionary, OfStringsKeepsOrderAcrossRemovals) {
    TYNHashDicTYNUnicodeString dic(10);
    for (int i = 0; i < 50; ++i)
        dic.Put(TYNUnicodeString::Format("k%d", i), TYNUnicodeString::Format("v%d", i));
    for (int i = 0; i < 50; i += 2)
        ASSERT_TRUE(dic.Remove(TYNUnicodeString::Format("k%d", i)));
    dic.Put("k1", "replaced");
    EXPECT_EQ(dic.Size(), 25);
    int expected = 1;
    for (const auto& [key, value] : dic) {
        EXPECT_EQ(key.ToUTF8(), "k" + std::to_string(expected));
        ASSERT_NE(dic.Get(key), nullptr);
        EXPECT_EQ(*dic.Get(key), value);
        expected += 2;
    }
    EXPECT_EQ(dic.Get("k1")->ToUTF8(), "replaced");
    EXPECT_EQ(dic.Get("k0"), nullptr);
}

unsigned int HashString(void* e) {
    return static_cast<TYNUnicodeString*>(e)->ComputeHashKey();
}
int SameString(void* a, void* b) {
    return *static_cast<TYNUnicodeString*>(a) == *static_cast<TYNUnicodeString*>(b);
}

TEST(SimpleHashTable, InsertAnswersOneZeroOrNegativeAndGrows) {
    TYNSysSimpleHashTable table(2, HashString, SameString);
    std::vector<TYNUnicodeString> names;
    for (int i = 0; i < 100; ++i)
        names.push_back(TYNUnicodeString::Format("name%d", i));
    for (auto& n : names)
        ASSERT_EQ(table.Insert(&n), 1);
    TYNUnicodeString duplicate("name42");
    EXPECT_EQ(table.Insert(&duplicate), 0);
    EXPECT_LT(table.Insert(nullptr), 0);
    TYNSysSimpleHashTable noHash(4, nullptr, SameString);
    EXPECT_LT(noHash.Insert(&duplicate), 0);
    EXPECT_EQ(table.Size(), 100);

    EXPECT_EQ(table.Find(&duplicate), &names[42]);
    EXPECT_EQ(table.Remove(&duplicate), &names[42]);
    EXPECT_EQ(table.Find(&duplicate), nullptr);
    EXPECT_EQ(table.Remove(&duplicate), nullptr);
    EXPECT_EQ(table.Size(), 99);
    int visited = 0;
    table.ForEach([&](void*) { ++visited; });
    EXPECT_EQ(visited, 99);
    table.RemoveAll();
    EXPECT_EQ(table.Size(), 0);
    EXPECT_EQ(table.Find(&names[0]), nullptr);
}

TEST(ThreadSafeMap, SeveralThreadsPutAndGetConcurrently) {
    TYNSysTSHashMapOfUnicodeStringToInt map(12, 0.75f);
    constexpr int kThreads = 4, kKeys = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&map, t] {
            for (int i = 0; i < kKeys; ++i) {
                const TYNSysTSUnicodeString key(TYNUnicodeString::Format("t%d-%d", t, i));
                map.Put(key, i);
                int value = -1;
                EXPECT_TRUE(map.Get(key, value));
                EXPECT_EQ(value, i);
                if (i % 2 == 0) {
                    EXPECT_TRUE(map.Remove(key));
                }
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(map.Size(), kThreads * kKeys / 2);
    int value = 0;
    EXPECT_FALSE(map.Get(TYNSysTSUnicodeString(TYNUnicodeString("t0-0")), value));
}

TEST(Tokenizer, SkipsEmptyTokensBetweenAdjacentDelimiters) {
    TYNToken token("a=1;; b ;;;c;", ";");
    EXPECT_EQ(token.NextToken().ToUTF8(), "a=1");
    EXPECT_EQ(token.NextToken().ToUTF8(), " b ");
    EXPECT_EQ(token.NextToken().ToUTF8(), "c");
    // Empty tokens are skipped, so an empty result marks the end, and asking again keeps giving
    // it.
    EXPECT_TRUE(token.NextToken().IsEmpty());
    EXPECT_TRUE(token.NextToken().IsEmpty());

    // The delimiter string is a set of characters: taken as one separator, ", " would make the
    // first token ",x".
    TYNToken several(",x, y", ", ");
    EXPECT_EQ(several.NextToken().ToUTF8(), "x");
    EXPECT_EQ(several.NextToken().ToUTF8(), "y");
    EXPECT_TRUE(several.NextToken().IsEmpty());
}

TEST(RawCollection, OneBasedEditingAndSetOperations) {
    int a = 0, b = 0, c = 0;
    void* init[] = {&a, &b, nullptr, &a, &c};
    TYNRawCollPV coll(init, 5);
    EXPECT_EQ(coll.Locate(&a), 1);
    EXPECT_EQ(coll.Locate(&a, 2), 4);
    EXPECT_EQ(coll.NbOccur(&a), 2);
    coll.RemoveNulls();
    TYNRawCollPV removed;
    coll.RemoveDuplicates(&removed);
    EXPECT_EQ(coll, TYNRawCollPV(std::vector<void*>{&a, &b, &c}.data(), 3));
    EXPECT_EQ(removed.Size(), 1);
    EXPECT_EQ(removed[1], &a);

    coll.InsertAt(2, &c);      // a c b c
    coll.RemovePosition(3, 5); // count past the end: removes to the end
    EXPECT_EQ(coll.Size(), 2);
    coll.Swap(1, 2);
    EXPECT_EQ(coll[1], &c);
    EXPECT_TRUE(coll.RemoveValue(&c));
    EXPECT_FALSE(coll.RemoveValue(&c));

    void* left[] = {&a, &b, &c, &b};
    void* right[] = {&b, &c};
    TYNRawCollPV inter;
    TYNRawCollPV::Intersection(TYNRawCollPV(left, 4), TYNRawCollPV(right, 2), inter);
    EXPECT_EQ(inter, TYNRawCollPV(right, 2));
    TYNRawCollPV all(left, 4);
    all.Remove(TYNRawCollPV(right, 2));
    EXPECT_EQ(all.Size(), 1);

    void* out[2] = {nullptr, nullptr};
    TYNRawCollPV(left, 4).FillArray(out, 2);
    EXPECT_EQ(out[0], &a);
    EXPECT_EQ(out[1], &b);
}

TEST(RawCollection, QuickSortAndCompareUseTheCallersOrder) {
    int values[] = {3, 1, 2};
    void* items[] = {&values[0], &values[1], &values[2]};
    // Negative, zero or positive result gives the order; subtraction suits these small values but
    // could overflow for distant ints.
    auto byValue = [](void* x, void* y) { return *static_cast<int*>(x) - *static_cast<int*>(y); };
    TYNRawCollPV coll(items, 3);
    coll.QuickSort(byValue);
    EXPECT_EQ(*static_cast<int*>(coll[1]), 1);
    EXPECT_EQ(*static_cast<int*>(coll[3]), 3);
    TYNRawCollPV shorter(items, 2);
    EXPECT_EQ(TYNRawCollPV::Compare(coll, coll, byValue), 0);
    EXPECT_NE(TYNRawCollPV::Compare(coll, shorter, byValue), 0);
}

} // namespace
