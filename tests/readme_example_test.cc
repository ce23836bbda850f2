// README.md shows what the devices example prints: this runs each command
// its example names ("== quill COMMAND ARGS"), in order, on one data folder,
// and compares what the command printed with the lines the README shows
// under it. The data folder's name and the timings ("0.02 s, 38,240
// lines/s") may differ; every other character must be the same.

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/host_fixture.h"
#include "support/quill_process.h"
#include "support/temp_files.h"

namespace {

namespace fs = std::filesystem;

struct ShownCommand {
  std::vector<std::string> words;  // after "quill"
  std::vector<std::string> lines;  // what the README shows it print
};

// The commands of the example block that follows "It prints:".
std::vector<ShownCommand> shown_commands(const std::string& readme) {
  std::vector<ShownCommand> commands;
  const size_t intro = readme.find("It prints:\n\n```\n");
  if (intro == std::string::npos) return commands;
  const size_t begin = readme.find('\n', readme.find("```", intro)) + 1;
  std::istringstream block(readme.substr(begin, readme.find("\n```", begin) - begin));
  for (std::string line; std::getline(block, line);) {
    if (line.rfind("== quill ", 0) != 0) {
      if (!commands.empty()) commands.back().lines.push_back(line);
      continue;
    }
    ShownCommand command;
    std::istringstream words(line.substr(9, line.find(" (") - 9));
    for (std::string word; words >> word;) command.words.push_back(word);
    commands.push_back(command);
  }
  return commands;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// `line` with its timing masked: "...; 0.02 s, 38,240 lines/s" ends as
// "...; (timing)".
std::string without_timing(const std::string& line) {
  const std::string tail = " lines/s";
  if (line.size() < tail.size() ||
      line.compare(line.size() - tail.size(), tail.size(), tail) != 0) {
    return line;
  }
  const size_t cut = line.rfind("; ");
  return cut == std::string::npos ? line : line.substr(0, cut) + "; (timing)";
}

class ReadmeExampleTest : public QuillTest::HostFolderTest {};

TEST_F(ReadmeExampleTest, TheExamplePrintsWhatTheReadmeShows) {
  const std::vector<ShownCommand> commands =
      shown_commands(QuillTest::ReadFile(fs::path(QUILL_SOURCE_DIR) / "README.md"));
  ASSERT_GE(commands.size(), 4u) << "no example block after \"It prints:\"";
  for (const ShownCommand& command : commands) {
    std::vector<std::string> args = command.words;
    SCOPED_TRACE(args[0]);
    args.insert(args.begin() + 1, {"--data-dir", data_});
    for (std::string& arg : args) {
      if (arg.rfind("examples/", 0) == 0) arg = (fs::path(QUILL_SOURCE_DIR) / arg).string();
    }
    const QuillTest::ProcessResult result = QuillTest::run_quill(args, "");
    ASSERT_EQ(result.exit_code, 0) << result.err;
    // resolve's answers go to a file in the example; its words to the terminal.
    const std::string printed = args[0] == "resolve" ? result.err : result.err + result.out;
    const std::vector<std::string> lines = lines_of(printed);
    ASSERT_EQ(lines.size(), command.lines.size()) << printed;
    for (size_t i = 0; i < lines.size(); ++i) {
      std::string line = lines[i];
      const size_t folder = line.find(data_);
      if (folder != std::string::npos) line.replace(folder, data_.size(), "/tmp/tmp.XXXXXXXXXX");
      EXPECT_EQ(without_timing(line), without_timing(command.lines[i]));
    }
  }
}

}  // namespace
