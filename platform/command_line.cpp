#include "platform/command_line.h"

namespace vx::platform {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::vector<std::string> split_command_line(std::string_view line, std::string_view program_path) {
  std::vector<std::string> args;
  if (line.empty()) {
    args.emplace_back(program_path);
    return args;
  }
  std::size_t i = 0;
  // The program name: quotes toggle and are dropped, backslashes mean nothing.
  {
    std::string name;
    bool quoted = false;
    for (; i < line.size(); ++i) {
      char c = line[i];
      if (c == '"') {
        quoted = !quoted;
      } else if (is_blank(c) && !quoted) {
        break;
      } else {
        name.push_back(c);
      }
    }
    args.push_back(std::move(name));
    while (i < line.size() && is_blank(line[i])) ++i;
  }
  while (i < line.size()) {
    std::string arg;
    bool quoted = false;
    bool any = false;  // an argument made of an empty pair of quotes still counts
    for (; i < line.size(); ++i) {
      char c = line[i];
      if (c == '\\') {
        std::size_t run = 0;
        while (i < line.size() && line[i] == '\\') {
          ++run;
          ++i;
        }
        if (i < line.size() && line[i] == '"') {
          arg.append(run / 2, '\\');
          if (run % 2 == 1) {
            arg.push_back('"');
            any = true;
            continue;  // the loop's ++i steps over the literal quote
          }
          --i;  // let the quote be read as a quote
          any = any || run >= 2;
          continue;
        }
        arg.append(run, '\\');
        any = true;
        --i;
        continue;
      }
      if (c == '"') {
        any = true;
        if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          arg.push_back('"');
          ++i;
          continue;
        }
        quoted = !quoted;
        continue;
      }
      if (is_blank(c) && !quoted) break;
      arg.push_back(c);
      any = true;
    }
    if (any || !arg.empty()) args.push_back(std::move(arg));
    while (i < line.size() && is_blank(line[i])) ++i;
  }
  return args;
}

std::string quote_command_line_argument(std::string_view argument) {
  bool needs = argument.empty();
  for (char c : argument) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '"') needs = true;
  }
  if (!needs) return std::string(argument);
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      out.append(backslashes * 2 + 1, '\\');
      out.push_back('"');
    } else {
      out.append(backslashes, '\\');
      out.push_back(c);
    }
    backslashes = 0;
  }
  out.append(backslashes * 2, '\\');
  out.push_back('"');
  return out;
}

}  // namespace vx::platform
