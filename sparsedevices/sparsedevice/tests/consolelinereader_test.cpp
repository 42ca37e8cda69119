// Console lines read with a time-out: whole lines, partial lines, the end of
// input and unusable descriptors.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "consolelinereader.h"

namespace qv::sd {
namespace {

using Result = ConsoleLineReader::Result;

// Checks the line reader against a real pipe, whose write end the tests feed in pieces and close
// to produce the end of input. This helper owns both ends and closes them when the test is over,
// while the reader is handed only the descriptor number. Most reads use a wait of 0 to show that
// nothing is ready, or 1000 where data or the end is already there.
class Pipe {
public:
    Pipe() { EXPECT_EQ(pipe(m_fds), 0); }
    ~Pipe() {
        CloseWriter();
        close(m_fds[0]);
    }
    int Reader() const { return m_fds[0]; }
    void Write(const std::string& text) { ASSERT_EQ(write(m_fds[1], text.data(), text.size()), ssize_t(text.size())); }
    void CloseWriter() {
        // A test may close the write end itself before the destructor does so again; the -1 keeps
        // the same number from being closed twice.
        if (m_fds[1] >= 0) {
            close(m_fds[1]);
            m_fds[1] = -1;
        }
    }

private:
    int m_fds[2] = {-1, -1};
};

TEST(ConsoleLineReader, LinesArriveWholeAndTheEndOfInputIsReportedForGood) {
    Pipe input;
    ConsoleLineReader reader(input.Reader());
    std::string line;
    EXPECT_EQ(reader.ReadLine(line, 0), Result::kTimeout);

    input.Write("help\n\nqu");
    ASSERT_EQ(reader.ReadLine(line, 1000), Result::kLine);
    EXPECT_EQ(line, "help");
    ASSERT_EQ(reader.ReadLine(line, 1000), Result::kLine);
    EXPECT_EQ(line, "");
    // The "qu" read along with the earlier lines is held back, and the next write completes it to
    // "quit ", trailing blank included.
    EXPECT_EQ(reader.ReadLine(line, 0), Result::kTimeout);

    input.Write("it \nlast");
    ASSERT_EQ(reader.ReadLine(line, 1000), Result::kLine);
    EXPECT_EQ(line, "quit ");
    input.CloseWriter();
    // Text without a line end is still handed out as a line once the input has ended; only the
    // read after it reports the end.
    ASSERT_EQ(reader.ReadLine(line, 1000), Result::kLine);
    EXPECT_EQ(line, "last");
    EXPECT_EQ(reader.ReadLine(line, 1000), Result::kEnd);
    EXPECT_EQ(reader.ReadLine(line, 1000), Result::kEnd);
}

// Lines read together are handed out without waiting, which HasLine tells
// beforehand; a line that comes in parts is handed out whole once its end
// comes within the wait.
TEST(ConsoleLineReader, LinesReadTogetherWaitForNothing) {
    Pipe input;
    ConsoleLineReader reader(input.Reader());
    std::string line;
    EXPECT_FALSE(reader.HasLine());
    input.Write("a\nb\nc");
    ASSERT_EQ(reader.ReadLine(line, 1000), Result::kLine);
    EXPECT_EQ(line, "a");
    EXPECT_TRUE(reader.HasLine());
    ASSERT_EQ(reader.ReadLine(line, 0), Result::kLine);
    EXPECT_EQ(line, "b");
    EXPECT_FALSE(reader.HasLine()) << "c has no line end yet";
    EXPECT_EQ(reader.ReadLine(line, 0), Result::kTimeout);
    input.Write("d");
    input.Write("e\n");
    ASSERT_EQ(reader.ReadLine(line, 1000), Result::kLine);
    EXPECT_EQ(line, "cde");
    input.Write("last");
    input.CloseWriter();
    ASSERT_EQ(reader.ReadLine(line, 1000), Result::kLine);
    EXPECT_EQ(line, "last");
    EXPECT_FALSE(reader.HasLine());
    EXPECT_EQ(reader.ReadLine(line, 0), Result::kEnd);
}

TEST(ConsoleLineReader, AnUnusableDescriptorIsTheEndOfInput) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[1]);
    close(fds[0]);
    // Covers a number that was valid but is closed by now, and one that never was valid.
    for (int fd : {fds[0], -1}) {
        ConsoleLineReader reader(fd);
        std::string line;
        EXPECT_EQ(reader.ReadLine(line, 1000), Result::kEnd) << fd;
    }
}

}  // namespace
}  // namespace qv::sd
