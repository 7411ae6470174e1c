// SPDX-License-Identifier: MIT
// The bitmap's size in each of its places, from the device's last page: a bitmap file page holds
// 28 bitmap bytes, the bits of pages 0-223, so the second page starts at last page 224.
#include <gtest/gtest.h>

#include "fs/layout.h"

namespace {

using zumf::fs::BitmapGeometry;
using zumf::fs::BitmapGeometryOf;

struct GeometryCase {
    int last_page;
    BitmapGeometry expected;  // bytes, local bytes, file pages, first and second page bytes, status pages
};

class BitmapGeometryTest : public ::testing::TestWithParam<GeometryCase> {};

TEST_P(BitmapGeometryTest, SizesFollowTheLastPage) {
    const GeometryCase &c = GetParam();
    const BitmapGeometry g = BitmapGeometryOf(c.last_page);
    EXPECT_EQ(g.bytes, c.expected.bytes);
    EXPECT_EQ(g.local_bytes, c.expected.local_bytes);
    EXPECT_EQ(g.file_pages, c.expected.file_pages);
    EXPECT_EQ(g.first_page_bytes, c.expected.first_page_bytes);
    EXPECT_EQ(g.second_page_bytes, c.expected.second_page_bytes);
    EXPECT_EQ(g.status_pages, c.expected.status_pages);
    // Every page has its bit, and no byte is left over.
    EXPECT_GE(g.bytes * 8, c.last_page + 1);
    EXPECT_LT((g.bytes - 1) * 8, c.last_page + 1);
    EXPECT_EQ(g.first_page_bytes + g.second_page_bytes, g.bytes);
}

INSTANTIATE_TEST_SUITE_P(LastPages, BitmapGeometryTest,
                         ::testing::Values(GeometryCase{0, {1, 1, 1, 1, 0, 1}},     // one-page device
                                           GeometryCase{3, {1, 1, 1, 1, 0, 1}},     // 4 pages, local bitmap
                                           GeometryCase{31, {4, 4, 1, 4, 0, 1}},    // all a root record holds
                                           GeometryCase{63, {8, 4, 1, 8, 0, 1}},    // 64 pages, one file page
                                           GeometryCase{222, {28, 4, 1, 28, 0, 4}},
                                           GeometryCase{223, {28, 4, 1, 28, 0, 4}},  // the last that fits one page
                                           GeometryCase{224, {29, 4, 2, 28, 1, 4}},  // the first that needs two
                                           GeometryCase{255, {32, 4, 2, 28, 4, 4}}));  // 256 pages

}  // namespace
