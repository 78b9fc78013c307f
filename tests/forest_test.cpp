#include "engine/forest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace tarvel {
namespace {

// Shared by the test of a new forest and the one of InitForest, so both are held to the same
// starting state.
void ExpectSingletons(const Forest& forest) {
    int32_t count = forest.count;
    EXPECT_EQ(forest.componentCount, count);
    for (int32_t i = 0; i < count; ++i) {
        const SetElement& element = forest.elements[i];
        EXPECT_EQ(element.rank, 0) << "element " << i;
        EXPECT_EQ(element.parent, i) << "element " << i;
        EXPECT_EQ(element.size, 1) << "element " << i;
        EXPECT_EQ(element.spare, 0) << "element " << i;
    }
}

TEST(Forest, StartsAsOneSingletonPerPixel) {
    Forest forest(15);
    ExpectSingletons(forest);
}

TEST(Forest, JoinOfTwoSingletonsKeepsTheSecondRoot) {
    struct Case {
        int32_t x;
        int32_t y;
    };
    // The survivor is y whether its index is above or below x's.
    for (Case c : {Case{1, 2}, Case{2, 1}, Case{0, 7}, Case{7, 0}}) {
        SCOPED_TRACE(testing::Message() << "Join(" << c.x << ", " << c.y << ")");
        Forest forest(8);
        forest.Join(c.x, c.y);
        EXPECT_EQ(forest.elements[c.x].parent, c.y);
        EXPECT_EQ(forest.elements[c.y].parent, c.y);
        EXPECT_EQ(forest.elements[c.y].size, 2);
        EXPECT_EQ(forest.elements[c.y].rank, 1);
        EXPECT_EQ(forest.elements[c.x].rank, 0);
        // Each join of two different sets lowers the count by one, here from 8 to 7.
        EXPECT_EQ(forest.componentCount, 7);
        EXPECT_EQ(forest.Find(c.x), c.y);
    }
}

TEST(Forest, JoinHangsTheLowerRankUnderTheHigherWithoutRaisingIt) {
    Forest forest(6);
    forest.Join(0, 1);  // root 1, rank 1, size 2
    forest.Join(1, 2);  // rank 1 against 0: the first argument survives
    EXPECT_EQ(forest.elements[2].parent, 1);
    EXPECT_EQ(forest.elements[1].size, 3);
    EXPECT_EQ(forest.elements[1].rank, 1);
    EXPECT_EQ(forest.elements[2].rank, 0);

    forest.Join(3, 1);  // rank 0 against 1: the second argument survives
    EXPECT_EQ(forest.elements[3].parent, 1);
    EXPECT_EQ(forest.elements[1].size, 4);
    EXPECT_EQ(forest.elements[1].rank, 1);
    EXPECT_EQ(forest.elements[3].rank, 0);

    forest.Join(4, 5);  // a second tree of rank 1
    // The sets have 4 and 2 elements, so the smaller one survives: rank decides, not size, and on
    // a tie the second argument wins.
    forest.Join(1, 5);  // equal ranks: 5 survives and rises to rank 2
    EXPECT_EQ(forest.elements[1].parent, 5);
    EXPECT_EQ(forest.elements[5].size, 6);
    EXPECT_EQ(forest.elements[5].rank, 2);
    EXPECT_EQ(forest.elements[1].rank, 1);
    EXPECT_EQ(forest.componentCount, 1);
}

TEST(Forest, FindRepointsOnlyTheStartingElement) {
    Forest forest(4);
    // The chain 3 -> 2 -> 1 -> 0 is linked by hand, since joining by rank would not build one this
    // deep from four elements.
    forest.elements[3].parent = 2;
    forest.elements[2].parent = 1;
    forest.elements[1].parent = 0;
    EXPECT_EQ(forest.Find(3), 0);
    EXPECT_EQ(forest.elements[3].parent, 0);
    EXPECT_EQ(forest.elements[2].parent, 1);
    EXPECT_EQ(forest.elements[1].parent, 0);

    // Element 2 kept its old link during the first search, so it still has a step to save here.
    EXPECT_EQ(forest.Find(2), 0);
    EXPECT_EQ(forest.elements[2].parent, 0);
    EXPECT_EQ(forest.elements[1].parent, 0);
}

TEST(Forest, FindOnARootChangesNothing) {
    Forest forest(6);
    forest.Join(0, 4);
    forest.Join(4, 5);
    std::vector<SetElement> before(forest.elements, forest.elements + 6);
    EXPECT_EQ(forest.Find(4), 4);
    // Element 2 was never joined and is the root of a set of one.
    EXPECT_EQ(forest.Find(2), 2);
    for (int32_t i = 0; i < 6; ++i) {
        EXPECT_EQ(forest.elements[i].rank, before[i].rank) << "element " << i;
        EXPECT_EQ(forest.elements[i].parent, before[i].parent) << "element " << i;
        EXPECT_EQ(forest.elements[i].size, before[i].size) << "element " << i;
    }
}

TEST(Forest, InitForestAfterJoinsRestoresSingletons) {
    Forest forest(12);
    forest.Join(0, 1);
    forest.Join(2, 1);
    forest.Join(5, 6);
    forest.Join(1, 6);
    // By now element 0 hangs under 1 and 1 under 6, so this search also repoints 0 to 6, and the
    // reset has to undo that as well as the joins.
    forest.Find(0);
    forest.InitForest();
    ExpectSingletons(forest);
}

// Random unions of whole sets, checked after every step against the forest's invariants: every
// element reaches a root, root sizes count their members and add up to the pixel count, the
// component count is the number of roots, no tree is deeper than log2 of its size, and spare
// stays 0.
TEST(Forest, RandomJoinsKeepEveryInvariant) {
    const int32_t width = 16;
    const int32_t height = 8;
    const int32_t count = width * height;
    Forest forest(width * height);
    std::mt19937 random(7);
    std::uniform_int_distribution<int32_t> element(0, count - 1);
    while (forest.componentCount > 1) {
        int32_t x = forest.Find(element(random));
        int32_t y = forest.Find(element(random));
        // Both may already be in one set; the pair is then drawn again, as a join must merge two
        // different roots.
        if (x == y) continue;
        forest.Join(x, y);

        std::vector<int32_t> members(count, 0);
        std::vector<int32_t> depth(count, 0);
        for (int32_t i = 0; i < count; ++i) {
            int32_t steps = 0;
            // Follows the parent links by hand, because Find would repoint the element and shorten
            // the path being measured.
            for (int32_t r = i; forest.elements[r].parent != r; r = forest.elements[r].parent) {
                ++steps;
            }
            int32_t root = forest.Root(i);
            members[root]++;
            depth[root] = std::max(depth[root], steps);
            ASSERT_EQ(forest.elements[i].spare, 0);
        }
        int32_t roots = 0;
        int32_t total = 0;
        for (int32_t i = 0; i < count; ++i) {
            // Only a root's size is compared, since a joined element no longer speaks for a set.
            if (forest.elements[i].parent != i) continue;
            ++roots;
            total += forest.elements[i].size;
            ASSERT_EQ(forest.elements[i].size, members[i]) << "root " << i;
            // A tree of depth 3, for instance, needs at least 8 elements.
            ASSERT_LE(1 << depth[i], forest.elements[i].size) << "root " << i;
            // Not an equality: Find can make a tree shallower while its root keeps its rank.
            ASSERT_LE(depth[i], forest.elements[i].rank) << "root " << i;
        }
        ASSERT_EQ(roots, forest.componentCount);
        ASSERT_EQ(total, count);
    }
}

// Regions of parts of an image past INT32_MAX pixels (out of core) may join past what a size
// holds: the join keeps INT32_MAX and says so, whichever root survives; a join that fits does not.
TEST(Forest, AJoinPastInt32MaxPixelsIsMarkedOversized) {
    struct Case {
        int32_t sizeX, sizeY, rankX, rankY;
        bool oversized;
        int32_t size;
    };
    const Case cases[] = {
        {INT32_MAX - 5, 5, 0, 0, false, INT32_MAX},
        {INT32_MAX - 5, 6, 0, 0, true, INT32_MAX},
        {6, INT32_MAX - 5, 1, 0, true, INT32_MAX},
        {INT32_MAX, INT32_MAX, 0, 1, true, INT32_MAX},
        {1000, 24, 2, 0, false, 1024},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.sizeX << " + " << c.sizeY);
        Forest forest(2);
        forest.elements[0].size = c.sizeX;
        forest.elements[0].rank = c.rankX;
        forest.elements[1].size = c.sizeY;
        forest.elements[1].rank = c.rankY;
        const int32_t survivor = forest.JoinSurvivor(0, 1);
        forest.Join(0, 1);
        EXPECT_EQ(forest.oversized, c.oversized);
        EXPECT_EQ(forest.elements[survivor].size, c.size);
    }
}

}  // namespace
}  // namespace tarvel
