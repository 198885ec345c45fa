// The library's reports in the log: a text at most once a window, with the
// count of those left out meanwhile.

#include "http/librarynotes.h"

#include <gtest/gtest.h>

#include <string>

using zb::http::LibraryNotes;

TEST(LibraryNotesTest, ATextIsLoggedOnceAWindowWithTheCountLeftOut)
{
    constexpr int64_t w = LibraryNotes::kWindowMs;
    const std::string limit = "Server reached connection limit. Closing inbound connection.";
    struct Step {
        std::string text;
        int64_t at;
        bool logged;
        std::string line;
    };
    const Step steps[] = {
        {limit, 1000, true, limit},
        {limit, 1001, false, ""},
        {limit, 1000 + w - 1, false, ""},
        {"Error: socket closed", 1002, true, "Error: socket closed"}, // another text has its own window
        {limit, 1000 + w, true, limit + " (2 more like it in the last 10 s)"},
        {limit, 1000 + 3 * w, true, limit}, // nothing left out since
    };
    LibraryNotes notes;
    for (const Step& step : steps) {
        std::string line = "untouched";
        EXPECT_EQ(notes.admit(step.text, step.at, &line), step.logged) << step.text << " at " << step.at;
        EXPECT_EQ(line, step.logged ? step.line : "untouched") << step.text << " at " << step.at;
    }
}

TEST(LibraryNotesTest, TextsThatDifferEachTimeKeepTheMemoryBounded)
{
    LibraryNotes notes;
    std::string line;
    // Past the bound the memory starts again: a text seen long ago (in
    // entries) is logged again rather than kept for ever.
    ASSERT_TRUE(notes.admit("first", 0, &line));
    for (size_t i = 0; i < LibraryNotes::kMaxTexts; ++i)
        ASSERT_TRUE(notes.admit("connection " + std::to_string(i), 1, &line));
    EXPECT_TRUE(notes.admit("first", 2, &line));
    EXPECT_EQ(line, "first");
    EXPECT_FALSE(notes.admit("first", 3, &line));
}
