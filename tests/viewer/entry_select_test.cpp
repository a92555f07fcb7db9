// Entry and package selection over package trees, shallow and deep.
#include "tests/viewer/viewer_fixture.h"

namespace {

// Selects from small package trees and checks which entries and packages are answered, in which
// order, and what becomes of the pair lists parsed on the way. Two helpers wrap the selection
// calls, turn the answered list into descriptions and free it. The shared tree is marked once it
// is built, so that the teardown can release the pair lists the selections cached in it; a test
// with a tree of its own has to mark it itself.
class EntrySelectTest : public HostTest {
protected:
    HostAllocator* alloc() { return control()->hostAllocator; }

    std::vector<std::string> entries(PublishPackage* p, const std::string& filter, uint32_t mode) {
        int32_t count = -1;
        // The count of -1 and the junk pointer show whether the call sets both outputs, also when
        // nothing is selected.
        PublishEntry** list = reinterpret_cast<PublishEntry**>(1);
        StatusCode s = viewerSelectEntries(p, filter.data(), static_cast<int32_t>(filter.size()), mode,
                                           kSelectParseFlags, alloc(), &count, &list);
        EXPECT_EQ(s, 0u);
        std::vector<std::string> names;
        for (int32_t i = 0; i < count; ++i) names.emplace_back(list[i]->description, list[i]->descriptionLength);
        if (count == 0) {
            EXPECT_EQ(list, nullptr);
        }
        // Only the array is freed, with its size given again as count pointers of 8 bytes; the
        // entries in it belong to the builder.
        if (list) alloc()->free(alloc(), list, int64_t{count} * 8, 0);
        return names;
    }
    std::vector<std::string> packages(PublishPackage* p, const std::string& filter, uint32_t mode) {
        int32_t count = -1;
        PublishPackage** list = nullptr;
        EXPECT_EQ(viewerSelectPackages(p, filter.data(), static_cast<int32_t>(filter.size()), mode, kSelectParseFlags,
                                       alloc(), &count, &list), 0u);
        std::vector<std::string> names;
        for (int32_t i = 0; i < count; ++i) names.emplace_back(list[i]->description, list[i]->descriptionLength);
        if (list) alloc()->free(alloc(), list, int64_t{count} * 8, 0);
        return names;
    }

    // root: e1 (k=1), n1 [k=1] { e2 (k=1), n2 [k=2] { e3 (k=1) } }, e4 (k=2)
    void build() {
        root = b.package("root", "k=0");
        b.entry(root, ENTRY_TEXT_FILE, "e1", "k=1");
        n1 = b.nested(root, "n1", "k=1");
        b.entry(n1, ENTRY_TEXT_FILE, "e2", "k=1");
        n2 = b.nested(n1, "n2", "k=2");
        b.entry(n2, ENTRY_TEXT_FILE, "e3", "k=1");
        b.entry(root, ENTRY_BINARY_FILE, "e4", "k=2");
        markTree();
    }
    // As the callers do: every chain parsed after the tree was built is released at the end.
    void markTree() { ASSERT_EQ(viewerMarkUnparsedPairs(root, alloc(), &parsed), 0u); }
    // The cached lists must be released before the base teardown, which ends the host session and
    // reports the problems the host found.
    void TearDown() override {
        viewerReleasePairsSince(&parsed, alloc());
        HostTest::TearDown();
    }

    PackageBuilder b;
    PublishPackage* root = nullptr;
    PublishPackage* n1 = nullptr;
    PublishPackage* n2 = nullptr;
    ParsedPairsMark parsed{};
    using V = std::vector<std::string>;
};

TEST_F(EntrySelectTest, ShallowAndDeep) {
    build();
    EXPECT_EQ(entries(root, "", 0), (V{"e1", "n1", "e4"}));               // nested entries included
    EXPECT_EQ(entries(root, "", kSelectDeep), (V{"e1", "e2", "e3", "e4"}));   // in their place, without nested entries
    EXPECT_EQ(entries(root, "k=1", 0), (V{"e1", "n1"}));                   // n1 matched by its package's pairs
    EXPECT_EQ(entries(root, "k=1", kSelectDeep), (V{"e1", "e2", "e3"}));
    EXPECT_EQ(entries(root, "k=9", kSelectDeep), V{});
}

TEST_F(EntrySelectTest, PackagesShallowDeepAndSelf) {
    build();
    EXPECT_EQ(packages(root, "", 0), (V{"n1"}));
    EXPECT_EQ(packages(root, "", kSelectDeep), (V{"n1", "n2"}));
    EXPECT_EQ(packages(root, "k=2", kSelectDeep), V{});   // n2 matches, but inside n1 which does not
    // Here the filter is tried on the given package itself: root holds k=0, so k=1 selects nothing
    // although n1 has it.
    EXPECT_EQ(packages(root, "k=0", kSelectSelf), (V{"root"}));
    EXPECT_EQ(packages(root, "k=1", kSelectSelf), V{});
}

TEST_F(EntrySelectTest, EmptyPackageSelectsNothing) {
    root = b.package("empty");
    markTree();
    EXPECT_EQ(entries(root, "", kSelectDeep), V{});
    EXPECT_EQ(packages(root, "", kSelectDeep), V{});
}

TEST_F(EntrySelectTest, SecondSelectionParsesNothingAgain) {
    build();
    entries(root, "k=1", kSelectDeep);
    NameValuePair* first = root->firstEntry->parsedPairs;
    ASSERT_NE(first, nullptr);
    entries(root, "k=2", kSelectDeep);
    // The same pointer after a selection with another filter means the cached list was used again.
    EXPECT_EQ(root->firstEntry->parsedPairs, first);
}

TEST_F(EntrySelectTest, BadFilterOrPairTextSelectsNothing) {
    build();
    int32_t count = 7;
    PublishEntry** list = reinterpret_cast<PublishEntry**>(1);
    // The length 4 takes in the whole text, whose parenthesis is never closed.
    EXPECT_EQ(viewerSelectEntries(root, "(k=1", 4, 0, kSelectParseFlags, alloc(), &count, &list), PUB_E_VIEWER_252);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(list, nullptr);
    // Appended behind the good entries, so e1 is parsed before this entry's unclosed group stops
    // the selection.
    b.entry(root, ENTRY_TEXT_FILE, "bad", "k=(a");
    EXPECT_EQ(viewerSelectEntries(root, "k=1", 3, 0, kSelectParseFlags, alloc(), &count, &list), NV_E_UNCLOSED_GROUP);
    EXPECT_EQ(list, nullptr);
    EXPECT_NE(root->firstEntry->parsedPairs, nullptr);   // parsed before the failure: kept
}

TEST_F(EntrySelectTest, ReleasingCachedPairsFreesThemOnlySinceTheMark) {
    build();
    entries(root, "k=1", 0);   // parses the root level
    // Covers what is still unparsed at this point: the pairs of n1's entries and of all below
    // them. Releasing by it leaves the root level alone, which the mark set in build takes care of
    // at teardown.
    ParsedPairsMark mark{};
    ASSERT_EQ(viewerMarkUnparsedPairs(root, alloc(), &mark), 0u);
    entries(root, "k=1", kSelectDeep);   // parses the nested levels
    viewerReleasePairsSince(&mark, alloc());
    EXPECT_NE(root->firstEntry->parsedPairs, nullptr);
    EXPECT_EQ(n1->firstEntry->parsedPairs, nullptr);
    EXPECT_EQ(n2->parsedPairs, nullptr);
}

}  // namespace
