// The depot map of a personal server: the map line made from a depot path and the "switch"
// command lines for the streams of a map.
#include "client/personal/depotmap.h"

#include <gtest/gtest.h>

#include "support/error.h"

namespace {

// Each row sends one path through FilepathMapLine with the stream "//stream/main". An accepted
// path must give exactly the expected line, a refused one exactly the expected message. The rows
// also fix where the local side comes from: "//depot/main/a.c" lies below a second directory and
// maps onto itself, while "//depot/file.c" does not and lands in the stream as
// "//stream/main/file.c".
TEST(DepotMapTest, AFilepathBecomesOneMapLineOrIsRefused) {
  struct Case {
    const char* path;
    const char* line;   // null: refused
    const char* error;  // the refusal
  } cases[] = {
      {"//depot/main/...", "//stream/main/... //depot/main/...", nullptr},
      {"//depot/main/sub/...", "//stream/main/... //depot/main/sub/...", nullptr},
      {"//depot/main/a.c", "//depot/main/a.c //depot/main/a.c", nullptr},
      {"//depot/file.c", "//stream/main/file.c //depot/file.c", nullptr},
      {"//depot/my file.c", "//stream/main/my file.c //depot/my file.c", nullptr},
      {"//depot/rel 1/...", "//stream/main/... \"//depot/rel 1/...\"", nullptr},
      // A blank only in the "/..." part cannot be, so a blank past it does not quote.
      {"//depot/main/x y", "//depot/main/x y //depot/main/x y", nullptr},
      {"//depot/...", nullptr, "Filepath '//depot/...' is too wide open"},
      {"//...", nullptr, "Filepath '//...' is too wide open"},
      {"//depot/main/a#b/...", nullptr,
       "Filepath '//depot/main/a#b/...' contains illegal characters [@%#*]"},
      {"//depot/ma@in/a.c", nullptr,
       "Filepath '//depot/ma@in/a.c' contains illegal characters [@%#*]"},
      // Only what comes before the last four characters is looked at.
      {"//depot/main/a@b/x", "//depot/main/a@b/x //depot/main/a@b/x", nullptr},
      {"//depot/main/.../x/...", nullptr,
       "Filepath '//depot/main/.../x/...' contains embedded wildcard"},
      // The first offending character decides.
      {"//depot/main/...*/...", nullptr,
       "Filepath '//depot/main/...*/...' contains embedded wildcard"},
      {"//depot/main/*.../...", nullptr,
       "Filepath '//depot/main/*.../...' contains illegal characters [@%#*]"},
      {"//depot", nullptr, "Filepath '//depot' cannot be mapped"},
      {"//depot/", nullptr, "Filepath '//depot/' cannot be mapped"},
      {"depot/main/x", nullptr, "Filepath 'depot/main/x' cannot be mapped"},
      // Shorter than the "/..." it is compared with.
      {"/", nullptr, "Filepath '/' cannot be mapped"},
      {"", nullptr, "Filepath '' cannot be mapped"},
      {"//a", nullptr, "Filepath '//a' cannot be mapped"},
      {"///", nullptr, "Filepath '///' cannot be mapped"},
  };
  for (const Case& c : cases) {
    // Every row fails at the same source lines, so the trace names the path that was being tried.
    SCOPED_TRACE(c.path);
    std::string line;
    // A new Error for each row keeps one refusal from showing up in the next row.
    Error e;
    bool ok = FilepathMapLine(c.path, "//stream/main", &line, &e);
    // Each row fills either line or error, so a null line is enough to choose the refusal checks.
    if (c.line) {
      EXPECT_TRUE(ok) << e.FmtText().ToString();
      EXPECT_EQ(line, c.line);
    } else {
      // After a refusal the content of line is not compared; it is printed to show what was
      // wrongly accepted.
      EXPECT_FALSE(ok) << line;
      EXPECT_EQ(e.FmtText().ToString(), c.error);
    }
  }
}

// The expected argument lists fix the grouping: one command per stream, in the order the streams
// first appear, with the stream as last argument. "//depot/main/src/..." splits into the stream
// "//depot/main" and the argument "src/...". The first command starts with "-i", the second with
// "-m -c". A later line of a known stream joins that stream's command, as "y/..." does, and a
// leading minus or quotes do not reach the arguments.
TEST(DepotMapTest, EachStreamOfTheMapGetsOneSwitch) {
  using Map = std::vector<std::pair<std::string, std::string>>;
  using Lines = std::vector<std::vector<std::string>>;
  struct Case {
    const char* name;
    Map map;
    Lines expected;
  } cases[] = {
      {"empty", {}, {}},
      {"one stream",
       {{"DepotMap0", "//depot/main/... //depot/main/..."}},
       {{"-i", "-s", "...", "//depot/main"}}},
      {"one stream, several lines, excluded and quoted",
       {{"DepotMap0", "//depot/main/src/... //r/src/..."},
        {"DepotMap1", "-//depot/main/src/tmp/... //r/src/tmp/..."},
        {"DepotMap2", "\"//depot/main/a b/...\" \"//r/a b/...\""}},
       {{"-i", "-s", "src/...", "-s", "src/tmp/...", "-s", "a b/...", "//depot/main"}}},
      {"two streams, the second made from the first",
       {{"DepotMap0", "//depot/main/... //r/main/..."},
        {"DepotMap1", "//depot/dev/x/... //r/dev/x/..."},
        {"DepotMap2", "//depot/main/y/... //r/main/y/..."}},
       {{"-i", "-s", "...", "-s", "y/...", "//depot/main"},
        {"-m", "-c", "-s", "x/...", "//depot/dev"}}},
      {"a line without a stream is left out",
       {{"DepotMap0", "//depot/... //r/..."}, {"DepotMap1", "//depot/main/... //r/main/..."}},
       {{"-i", "-s", "...", "//depot/main"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Whole nested lists are compared, so the order of commands and of arguments counts as well.
    EXPECT_EQ(SwitchArguments(c.map), c.expected);
  }
}

}  // namespace
