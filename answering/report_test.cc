// The record's text: each fact from what the run gathered, one line each.
#include "answering/report.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>

#include "tests/support/pty_peer.h"

namespace {

std::map<std::string, std::string> facts(const RunReport& r, long bytes = 0, long data = 0) {
    std::map<std::string, std::string> out;
    std::istringstream in(report_text(r, bytes, data, 0));
    for (std::string line; std::getline(in, line);) {
        size_t eq = line.find('=');
        out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return out;
}

RunReport recorded(RecordEnd end, int code) {
    RunReport r;
    r.recording = r.recorded = true;
    r.end = end;
    r.stop_code = code;
    r.kept = MessageKept::whole;
    return r;
}

TEST(ReportTest, WhyTheRecordingEnded) {
    struct Case {
        RunReport run;
        const char *stop_code, *key, *reason;
    } cases[] = {
        {recorded(RecordEnd::event, '5'), "53", "5", "caller's key 5"},
        {recorded(RecordEnd::event, 'A'), "65", "A", "caller's key A"},
        {recorded(RecordEnd::event, '*'), "42", "*", "caller's key *"},
        {recorded(RecordEnd::event, 's'), "115", "", "silence"},
        {recorded(RecordEnd::event, 'q'), "113", "", "silence"},
        {recorded(RecordEnd::event, 'b'), "98", "", "caller hung up"},
        {recorded(RecordEnd::event, 'd'), "100", "", "caller hung up"},
        {recorded(RecordEnd::event, 'c'), "99", "", "a fax machine called"},
        {recorded(RecordEnd::event, 'h'), "104", "", "the handset was put down"},
        {recorded(RecordEnd::event, 3), "3", "", "modem event 3"},
        {recorded(RecordEnd::event, -128), "-128", "", "modem event -128"},
        {recorded(RecordEnd::length_limit, 0), "", "", "length limit"},
        // A console key during an escape is code 113, which is no silence.
        {recorded(RecordEnd::key, 113), "", "", "console key"},
    };
    for (const Case& c : cases) {
        auto f = facts(c.run);
        EXPECT_EQ(f["stop_code"], c.stop_code) << c.reason;
        EXPECT_EQ(f["key"], c.key) << c.reason;
        EXPECT_EQ(f["reason"], c.reason);
    }
    // The loop current's break is the V.253 set's sign of a caller gone.
    RunReport loop = recorded(RecordEnd::event, 'l');
    EXPECT_EQ(facts(loop)["reason"], "modem event 108");
    loop.commands = CommandSet::v253;
    EXPECT_EQ(facts(loop)["reason"], "caller hung up");
    EXPECT_EQ(facts(loop)["modem"], "v253");
    // So is the handset lifted: in the Rockwell set the code means nothing.
    RunReport handset = recorded(RecordEnd::event, 'H');
    EXPECT_EQ(facts(handset)["reason"], "modem event 72");
    handset.commands = CommandSet::v253;
    EXPECT_EQ(facts(handset)["reason"], "the owner took the call");
    EXPECT_EQ(facts(handset)["key"], "");
    RunReport stopped;
    stopped.recording = true;
    EXPECT_EQ(facts(stopped)["reason"], "stopped");
    EXPECT_EQ(facts(RunReport{})["reason"], "");
    EXPECT_EQ(facts(RunReport{})["message_kept"], "none");
}

TEST(ReportTest, ValuesStayOnTheirLine) {
    RunReport r;
    r.caller_number = "555 1234";
    r.caller_name = "JOHN  DOE\n\x01\x7f\xc3\xa9=x";
    auto f = facts(r);
    EXPECT_EQ(f["caller_number"], "555 1234");
    EXPECT_EQ(f["caller_name"],
              "JOHN  DOE?????"
              "=x");
    EXPECT_EQ(f.size(), 26u);
}

// A blocked call is told apart by its entry, never guessed from the status.
TEST(ReportTest, TheEntryThatScreenedTheCaller) {
    RunReport r;
    EXPECT_EQ(facts(r)["blocked"], "");
    EXPECT_EQ(facts(r)["allowed"], "");
    r.blocked = "0900*";
    r.allowed = "555 12\n34";
    auto f = facts(r);
    EXPECT_EQ(f["blocked"], "0900*");
    EXPECT_EQ(f["allowed"], "555 12?34");
}

// A record written on the way has no status and no end: a reader tells it
// from the record of a run that ended by "complete".
TEST(ReportTest, ARecordOnTheWayIsNotComplete) {
    RunReport r;
    r.status = 4;
    r.started = 1;
    r.caller_number = "5551234";
    auto partial = facts(r);
    EXPECT_EQ(partial["complete"], "no");
    EXPECT_EQ(partial["status"], "");
    EXPECT_EQ(partial["ended"], "");
    EXPECT_NE(partial["started"], "");
    EXPECT_EQ(partial["caller_number"], "5551234");
    r.complete = true;
    std::string text = report_text(r, 0, 0, 2);
    EXPECT_EQ(text.substr(0, 9), "status=4\n");
    EXPECT_EQ(text.substr(text.size() - 13), "complete=yes\n");
    EXPECT_EQ(text.find("\nended=\n"), std::string::npos) << text;
}

TEST(ReportTest, SecondsInTheFormatsRate) {
    RunReport r = recorded(RecordEnd::event, '5');
    EXPECT_EQ(facts(r, 5402, 5400)["message_seconds"], "1.5");
    r.format = "ulaw";
    auto f = facts(r, 12002, 12000);
    EXPECT_EQ(f["message_seconds"], "1.5");
    EXPECT_EQ(f["message_bytes"], "12002");
}

// The record read back for messages by phone: what the writer wrote, in
// any offset, and nothing from what is not a record of ours.
TEST(ReportTest, WhoAndWhenReadBackFromTheRecord) {
    testsupport::TempDir dir;
    RunReport r;
    r.caller_number = "555 1234";
    r.caller_name = "caller_number=1";
    r.started = 1798795200;  // 2027-01-01T09:20:00Z
    r.answered = r.started + 77;
    r.format = "ima";
    std::string path = dir.file("NAME.report");
    testsupport::write_file(path, report_text(r, 0, 0, r.answered + 60));
    RecordedCall call;
    ASSERT_TRUE(read_recorded_call(path, &call));
    EXPECT_EQ(call.caller_number, "555 1234");
    EXPECT_EQ(call.answered, r.answered);
    EXPECT_EQ(call.format, find_voice_format("ima"));
    // A format not in the table is none (the log's note is read then).
    testsupport::write_file(path, "status=0\nformat=g729\n");
    ASSERT_TRUE(read_recorded_call(path, &call));
    EXPECT_EQ(call.format, nullptr);

    struct Case {
        const char* answered;
        std::time_t is;
    } times[] = {
        {"2027-01-01T10:21:17+01:00", 1798795277},
        {"2027-01-01T04:51:17-04:30", 1798795277},
        {"2027-01-01T09:21:17+00:00", 1798795277},
        {"", 0},
        {"2027-01-01T09:21:17Z", 0},
        {"2027-01-01 09:21:17+00:00", 0},
        {"2027-13-01T09:21:17+00:00", 0},
        {"2027-01-01T09:21:17+00:00 and more", 0},
    };
    for (const Case& c : times) {
        testsupport::write_file(path, std::string("status=0\nanswered=") + c.answered + "\n");
        RecordedCall read;
        ASSERT_TRUE(read_recorded_call(path, &read)) << c.answered;
        EXPECT_EQ(read.answered, c.is) << c.answered;
        EXPECT_EQ(read.caller_number, "") << c.answered;
    }

    // No record, a link to one, a FIFO (never waited on), a directory.
    RecordedCall none;
    none.caller_number = "kept";
    EXPECT_FALSE(read_recorded_call(dir.file("missing.report"), &none));
    ASSERT_EQ(symlink(path.c_str(), dir.file("link.report").c_str()), 0);
    EXPECT_FALSE(read_recorded_call(dir.file("link.report"), &none));
    ASSERT_EQ(mkfifo(dir.file("fifo.report").c_str(), 0600), 0);
    EXPECT_FALSE(read_recorded_call(dir.file("fifo.report"), &none));
    ASSERT_EQ(mkdir(dir.file("dir.report").c_str(), 0700), 0);
    EXPECT_FALSE(read_recorded_call(dir.file("dir.report"), &none));
    EXPECT_EQ(none.caller_number, "kept");
}

}  // namespace
