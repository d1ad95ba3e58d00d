/*
 * Splits a shell line in one pass over its characters. A blank moves the open `word` into `words`;
 * a separator, or the end of the line, ends the open word first and then moves `words` into
 * `commands`. `inWord` marks a word as begun even while it has no characters, so that a quoted
 * empty argument ('') still counts as a word.
 */
#include "testing/fakeadb/device_shell.h"

namespace scanlume::fakeadb {

std::vector<Words> splitShellLine(std::string_view line) {
  std::vector<Words> commands;
  Words words;
  std::string word;
  bool inWord = false;
  const auto endWord = [&] {
    if (inWord) words.push_back(std::move(word));
    word.clear();
    inWord = false;
  };
  const auto endCommand = [&] {
    endWord();
    if (!words.empty()) commands.push_back(std::move(words));
    words.clear();
  };
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == ' ' || c == '\t') {
      endWord();
    } else if (c == '\n' || c == ';' || c == '&' || c == '|') {
      // For "&&" this runs twice; the second time there are no words, so no empty command is
      // added.
      endCommand();
    } else if (c == '\\') {
      inWord = true;
      if (i + 1 < line.size() && line[i + 1] != '\n')
        word += line[++i];
      else if (i + 1 < line.size())
        ++i;  // a line continuation
    } else if (c == '\'') {
      inWord = true;
      const std::size_t close = line.find('\'', i + 1);
      // An unclosed quote takes the rest of the line.
      const std::size_t end = close == std::string_view::npos ? line.size() : close;
      word.append(line.substr(i + 1, end - i - 1));
      i = end;
    } else if (c == '"') {
      inWord = true;
      for (++i; i < line.size() && line[i] != '"'; ++i) {
        if (line[i] == '\\' && i + 1 < line.size() &&
            std::string_view("\"\\$`\n").find(line[i + 1]) != std::string_view::npos) {
          ++i;
        }
        word += line[i];
      }
    } else {
      inWord = true;
      word += c;
    }
  }
  endCommand();
  return commands;
}

}  // namespace scanlume::fakeadb
