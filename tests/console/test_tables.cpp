// What the admin command line's tables make of outside text, and how
// uploads and failures read.
#include "views/failurereason.h"
#include "views/recordjson.h"
#include "admin/texttable.h"

#include <gtest/gtest.h>

#include <sstream>

// Each case gives the cell's text and its width in screen columns, not bytes or characters: the
// eight Chinese characters take two columns each, so 16. Escapes are counted as written: "a",
// "\x1b", "[2J" and "b" make 1 + 4 + 3 + 1 = 9. A backslash in the input is doubled, so that input
// which merely spells out an escape can't be taken for a real one.
TEST(TableCellTest, ShowsUtf8AsTextAndEscapesWhatATerminalWouldObey)
{
    struct Case {
        std::string in;
        std::string text;
        size_t columns;
    };
    const Case cases[] = {
        {"plain", "plain", 5},
        {"文件或目录不存在", "文件或目录不存在", 16},
        {"café", "café", 4},
        {"a\x1b[2Jb", "a\\x1b[2Jb", 9},
        {"line\nforged", "line\\x0aforged", 14},
        {"\xc2\x85next", "\\xc2\\x85next", 12},            // C1 control NEL
        {"x\xe2\x80\xae" "evil", "x\\xe2\\x80\\xaeevil", 17},  // right-to-left override
        {"bad\xff\xfe", "bad\\xff\\xfe", 11},
        {"\xe6\x96", "\\xe6\\x96", 8},                      // a cut UTF-8 sequence
        {"back\\slash", "back\\\\slash", 11},
    };
    for (const Case& c : cases) {
        // The limit of 60 is well above the widest case, 17 columns, so nothing is cut in this
        // loop.
        const zb::TableCell cell = zb::tableCell(c.in, 60);
        EXPECT_EQ(cell.text, c.text) << c.in;
        EXPECT_EQ(cell.columns, c.columns) << c.in;
    }
    // The limit is in columns and the dots come on top of it: three wide characters fill the 6
    // columns, then "..." follows, 9 columns in all.
    EXPECT_EQ(zb::tableCell("超过设置文件最大值", 6).text, "超过设...");
    EXPECT_EQ(zb::tableCell("abcdefgh", 4).text, "abcd...");
}

TEST(TableCellTest, AlignsColumnsByTheirWidthOnScreen)
{
    // The widest cell of the first column is four wide characters, 8 columns, and two spaces part
    // the columns. So "A" is followed by 9 spaces and "ab" by 8. Padding by byte length would go
    // wrong, as those four characters are 12 bytes in UTF-8. The last column gets no padding.
    zb::TextTable table({"A", "B"});
    table.addRow({"压缩失败", "x"});
    table.addRow({"ab", "y"});
    std::ostringstream out;
    table.print(out);
    EXPECT_EQ(out.str(), "A         B\n压缩失败  x\nab        y\n");
}

TEST(RecordsTest, UploadProgressCountsThePartsReceived)
{
    struct Case {
        int64_t parts;
        // How many parts have come without a gap, counted from part 0. It may be lower than the
        // number received: with 5 received and 3 contiguous the text names parts 0..2, the last
        // index being the count less one.
        int64_t contiguous;
        std::string text;
    };
    const Case cases[] = {
        {0, 0, "receiving, no part yet, 0 bytes so far"},
        {1, 0, "receiving, part 0 missing, 10 bytes so far"},
        {1, 1, "receiving, part 0, 10 bytes so far"},
        {2, 2, "receiving, parts 0..1 unbroken, 10 bytes so far"},
        {5, 3, "receiving, parts 0..2 unbroken, 10 bytes so far"},
    };
    for (const Case& c : cases) {
        zb::UploadRecord u;
        u.state = "receiving";
        u.partsReceived = c.parts;
        u.contiguousParts = c.contiguous;
        // Any non-zero figure would do for the bytes, as the text just repeats it.
        u.bytesReceived = c.parts == 0 ? 0 : 10;
        EXPECT_EQ(zb::uploadProgressText(u), c.text);
    }
    // A complete upload is described by its part count and size; the received counters are left
    // unset here and don't show in the text.
    zb::UploadRecord done;
    done.state = "complete";
    done.partCount = 3;
    done.size = 5000000;
    EXPECT_EQ(zb::uploadProgressText(done), "stored, 3 parts, 5000000 bytes");
}

// A part shorter than 2 MiB must be the last one, so its index and size give the whole size. Part
// 2 with 1000 bytes means 2 * 2097152 + 1000 = 4195304 bytes; with part 1 missing 2098152 have
// come, which gives 50. Without a short part the answer is -1, for not known.
TEST(RecordsTest, TheShareReceivedIsKnownOnceTheShortLastPartArrived)
{
    const int64_t mib2 = 2 * 1024 * 1024;
    struct Case {
        std::vector<zb::PartRecord> parts;
        int percent;
    };
    const Case cases[] = {
        {{}, -1},
        {{{0, mib2, ""}, {1, mib2, ""}}, -1}, // every part full: the size is not known yet
        {{{0, mib2, ""}, {2, 1000, ""}}, 50}, // part 1 missing: 2 MiB + 1000 of 4 MiB + 1000
        {{{0, mib2, ""}, {1, mib2, ""}, {2, 1000, ""}}, 100},
        {{{0, 10, ""}}, 100},
    };
    for (const Case& c : cases) {
        zb::UploadRecord u;
        // The sum below needs bytesReceived to start at zero in a fresh record.
        u.state = "receiving";
        for (const auto& p : c.parts)
            u.bytesReceived += p.size;
        EXPECT_EQ(zb::uploadPercent(u, c.parts), c.percent) << c.parts.size();
    }
    zb::UploadRecord done;
    done.state = "complete";
    // The state alone settles a complete upload: it is 100 even with an empty part list.
    EXPECT_EQ(zb::uploadPercent(done, {}), 100);
}

TEST(RecordsTest, FailureReasonsGiveTheirStatusAndMeaning)
{
    EXPECT_EQ(zb::describeFailure("文件或目录不存在").status, 1);
    EXPECT_EQ(zb::describeFailure("压缩失败").status, 2);
    EXPECT_EQ(zb::describeFailure("超过设置文件最大值").status, 3);
    EXPECT_EQ(zb::describeFailure("超过设置文件最大值").meaning, "the archive is over the task's size limit");
    // A reason that is not among the known texts gets status -1.
    EXPECT_EQ(zb::describeFailure("disk on fire").status, -1);
}

// Two things can tie an upload to a task: the file name at the end of the task's url, or a name
// made of the task id, 14 digits and a suffix. The uid must agree in both, as tasks 1 and 3 share
// the id "abc". In the name "a/b c" appears as "a_b_c". The result is the task's logId, or 0 when
// none fits.
TEST(RecordsTest, AnUploadBelongsToTheTaskWhoseArchiveNameItHas)
{
    std::vector<zb::TaskRecord> tasks(4);
    tasks[0].logId = 1, tasks[0].taskId = "abc", tasks[0].uid = "7";
    tasks[1].logId = 2, tasks[1].taskId = "a/b c", tasks[1].uid = "7";
    tasks[2].logId = 3, tasks[2].taskId = "abc", tasks[2].uid = "8";
    // The id "x" does not occur in "other.7z", so this task can be found by its url only.
    tasks[3].logId = 4, tasks[3].taskId = "x", tasks[3].uid = "7", tasks[3].state = "done";
    tasks[3].url = "http://127.0.0.1:1/other.7z";
    // Two tasks of one taskId, both done: each upload is the one its report names.
    for (int i = 0; i < 2; ++i) {
        zb::TaskRecord t;
        t.logId = 5 + i, t.taskId = "same", t.uid = "7", t.state = "done";
        // The literal holds 13 digits and the loop adds the fourteenth: 20260101120001 for logId 5
        // and 20260101120002 for logId 6.
        t.url = "http://127.0.0.1:1/same_2026010112000" + std::to_string(1 + i) + "_ff00.7z";
        tasks.push_back(t);
    }
    struct Case {
        std::string name;
        std::string uid;
        int64_t logId;
    };
    const Case cases[] = {
        {"abc_20260101120000_ff00.7z", "7", 1},
        {"abc_20260101120000_ff00.7z", "8", 3},
        {"a_b_c_20260101120000_ff00.7z", "7", 2},
        {"abc_2026010112000_ff00.7z", "7", 0}, // 13 digits: not an archive name
        {"abcd_20260101120000_ff00.7z", "7", 0},
        {"other.7z", "7", 4},
        {"abc_20260101120000_ff00.7z", "9", 0},
        {"same_20260101120001_ff00.7z", "7", 5},
        {"same_20260101120002_ff00.7z", "7", 6},
        {"same_20260101120003_ff00.7z", "7", 6}, // named only: the newer task
    };
    for (const Case& c : cases) {
        zb::UploadRecord u;
        u.name = c.name;
        u.uid = c.uid;
        EXPECT_EQ(zb::taskOfUpload(u, tasks), c.logId) << c.name << " " << c.uid;
    }
}
