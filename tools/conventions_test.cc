// The command-line conventions of every tool, as a user meets them: --help, --version, an
// unknown option, a missing argument and a number that is not one. The update helper keeps
// its own contract instead: it writes nothing, whatever it is asked.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/pattern.h"
#include "testing/test_support.h"

namespace mirelo {
namespace {

using testing::ProcessResult;

// Where a case's text must appear; kNeither means both standard output and standard error must be
// empty.
enum class Stream { kOut, kErr, kNeither };

// One invocation of one program, with what it must print and the status it must exit with.
struct Case {
  // The bare program name, which testing::programPath turns into the path of the built binary.
  const char* program;
  std::vector<std::string> args;
  // Expected exit status: 0 for --help and --version, 2 for any malformed command line.
  int exitCode;
  Stream stream;             // where the text goes; the other stream stays empty
  // Substrings looked for anywhere in the chosen stream, in no particular order; an empty list
  // checks only the streams and the status.
  std::vector<const char*> says;  // each must appear in that stream
};

// Each case runs the real program as a separate process, so the whole path through runTool,
// dispatch and the exit status is checked, not a function in isolation.
TEST(ToolConventions, HelpVersionUnknownOptionsMissingArgumentsAndBadNumbers) {
  // Grouped by convention rather than by tool, so each convention is checked on every tool that
  // has it.
  const Case cases[] = {
      // --help and -h: the usage on standard output, exit 0.
      {"mirelo-update-client", {"--help"}, 0, Stream::kOut, {"usage: mirelo-update-client"}},
      {"mirelo-update-client", {"-h"}, 0, Stream::kOut, {"usage: mirelo-update-client"}},
      {"mirelo-update-client", {"help"}, 0, Stream::kOut, {"usage: mirelo-update-client"}},
      {"mirelo-codesign", {"--help"}, 0, Stream::kOut, {"usage: mirelo-codesign"}},
      {"mirelo-codesign", {"-h"}, 0, Stream::kOut, {"usage: mirelo-codesign"}},
      {"mirelo-open", {"--help"}, 0, Stream::kOut, {"usage: mirelo-open -n BUNDLE"}},
      {"mirelo-sample-app", {"--help"}, 0, Stream::kOut, {"usage: mirelo-sample-app"}},
      {"mirelo-bundle", {"--help"}, 0, Stream::kOut, {"usage: mirelo-bundle create --identifier ID"}},
      {"mirelo-bundle", {"--version"}, 0, Stream::kOut, {"mirelo-bundle "}},
      {"mirelo-bundle", {"create", "--colour", "red"}, 2, Stream::kErr, {"unknown option --colour", "usage:"}},
      {"mirelo-bundle", {"pack", "F", "O"}, 2, Stream::kErr, {"unknown command pack", "usage:"}},
      {"mirelo-bundle", {"create", "--identifier", "com.a.b", "F", "O"}, 2, Stream::kErr,
       {"create needs --version V", "usage:"}},
      {"mirelo-delta", {"--help"}, 0, Stream::kOut, {"usage: mirelo-delta create", "mirelo-delta show"}},
      {"mirelo-delta", {"-h"}, 0, Stream::kOut, {"usage: mirelo-delta"}},
      // --version: "<name> <version>", exit 0.
      {"mirelo-update-client", {"--version"}, 0, Stream::kOut, {"mirelo-update-client "}},
      {"mirelo-codesign", {"--version"}, 0, Stream::kOut, {"mirelo-codesign "}},
      {"mirelo-open", {"--version"}, 0, Stream::kOut, {"mirelo-open "}},
      {"mirelo-sample-app", {"--version"}, 0, Stream::kOut, {"mirelo-sample-app "}},
      {"mirelo-delta", {"--version"}, 0, Stream::kOut, {"mirelo-delta "}},
      // An unknown option names itself, then the usage follows on standard error; exit 2.
      {"mirelo-update-client", {"--bogus"}, 2, Stream::kErr, {"unknown option --bogus", "usage:"}},
      {"mirelo-update-client", {"probe", "/tmp", "--bogus"}, 2, Stream::kErr, {"unknown option --bogus", "usage:"}},
      {"mirelo-codesign", {"verify", "--fast", "B"}, 2, Stream::kErr, {"unknown option --fast", "usage:"}},
      {"mirelo-open", {"-x", "B"}, 2, Stream::kErr, {"unknown option -x", "usage:"}},
      {"mirelo-sample-app", {"bundle", "--colour", "red"}, 2, Stream::kErr, {"unknown option --colour", "usage:"}},
      {"mirelo-delta", {"show", "--all", "D.zip"}, 2, Stream::kErr, {"unknown option --all", "usage:"}},
      {"mirelo-delta", {"merge", "D.zip"}, 2, Stream::kErr, {"unknown command merge", "usage:"}},
      // A missing argument names what is missing.
      {"mirelo-update-client", {"prepare"}, 2, Stream::kErr, {"prepare needs a work directory", "usage:"}},
      {"mirelo-update-client", {"setup"}, 2, Stream::kErr, {"setup needs --parent", "usage:"}},
      {"mirelo-update-client", {"--parent"}, 2, Stream::kErr, {"--parent needs a value", "usage:"}},
      {"mirelo-codesign", {"sign", "BUNDLE"}, 2, Stream::kErr, {"sign needs --key KEY.pem", "usage:"}},
      {"mirelo-codesign", {"keygen"}, 2, Stream::kErr, {"keygen needs KEY.pem", "usage:"}},
      {"mirelo-codesign", {"show"}, 2, Stream::kErr, {"show needs BUNDLE", "usage:"}},
      {"mirelo-open", {"-n"}, 2, Stream::kErr, {"-n needs a BUNDLE", "usage:"}},
      {"mirelo-delta", {"create", "A.app", "B.app"}, 2, Stream::kErr, {"create needs BASE.app NEW.app DELTA.zip", "usage:"}},
      {"mirelo-delta", {"show"}, 2, Stream::kErr, {"show needs DELTA.zip", "usage:"}},
      {"mirelo-delta", {"show", "A.zip", "B.zip"}, 2, Stream::kErr, {"show takes only DELTA.zip", "usage:"}},
      {"mirelo-delta", {"create", "--base", "A.app", "B.app"}, 2, Stream::kErr, {"create needs NEW.app OUTDIR", "usage:"}},
      {"mirelo-delta", {"create", "--base", "A.app", "B.app", "O", "P"}, 2, Stream::kErr,
       {"create takes only NEW.app OUTDIR, not also P", "usage:"}},
      {"mirelo-delta", {"create", "A.app", "B.app", "--base"}, 2, Stream::kErr, {"--base needs a value", "usage:"}},
      {"mirelo-delta", {"create", "--max-share", "1/2", "A.app", "B.app", "D.zip"}, 2, Stream::kErr,
       {"--max-share, --full-archive and --summary need --base", "usage:"}},
      {"mirelo-delta", {"create", "--base", "A.app", "--max-share", "7", "B.app", "O"}, 2, Stream::kErr,
       {"--max-share needs N/D, not \"7\"", "usage:"}},
      {"mirelo-delta", {"create", "--base", "A.app", "--max-share", "1/0", "B.app", "O"}, 2, Stream::kErr,
       {"--max-share needs a denominator above 0", "usage:"}},
      {"mirelo-delta", {"create", "--jobs", "0", "A.app", "B.app", "D.zip"}, 2, Stream::kErr, {"--jobs needs 1 or more"}},
      {"mirelo-delta", {"create", "--jobs", "two", "A.app", "B.app", "D.zip"}, 2, Stream::kErr,
       {"--jobs needs a whole number, not \"two\""}},
      {"mirelo-delta", {"create", "--max-memory", "1e9", "A.app", "B.app", "D.zip"}, 2, Stream::kErr,
       {"--max-memory needs a whole number, not \"1e9\""}},
      {"mirelo-sample-app", {"bundle", "--version", "1.0.0", "out"}, 2, Stream::kErr,
       {"bundle needs --identifier ID", "usage:"}},
      {"mirelo-sample-app", {"bundle", "--identifier"}, 2, Stream::kErr, {"--identifier needs a value", "usage:"}},
      // A number is checked, and the message names the option and the text.
      {"mirelo-sample-app", {"bundle", "--files", "abc"}, 2, Stream::kErr, {"--files needs a whole number, not \"abc\""}},
      {"mirelo-sample-app", {"bundle", "--files", "-3"}, 2, Stream::kErr, {"--files needs a whole number, not \"-3\""}},
      {"mirelo-sample-app", {"bundle", "--bytes", "99999999999999999999999"}, 2, Stream::kErr, {"--bytes is at most"}},
      {"mirelo-update-client",
       {"install", "/tmp/x", "--archive", "a", "--executable", "e", "--version", "2", "--timeout", "10s"},
       2, Stream::kErr, {"--timeout needs a whole number, not \"10s\""}},
      {"mirelo-update-client",
       {"install", "/tmp/x", "--archive", "a", "--executable", "e", "--version", "2", "--pid", "0x10"},
       2, Stream::kErr, {"--pid needs a whole number, not \"0x10\""}},
      // The helper's command line is its contract: nothing on any stream, exit 2.
      {"mirelo-update-helper", {"--help"}, 2, Stream::kNeither, {}},
      {"mirelo-update-helper", {"--version"}, 2, Stream::kNeither, {}},
  };
  for (const Case& c : cases) {
    // argv[0] is the program's path, followed by the case's own words.
    std::vector<std::string> argv = {testing::programPath(c.program).string()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // The trace spells out the command, such as "mirelo-codesign sign BUNDLE", so a failed
    // expectation names the case it came from.
    std::string trace = c.program;
    for (const std::string& arg : c.args) trace += " " + arg;
    SCOPED_TRACE(trace);
    // Runs the program to completion and captures both its streams and its status.
    const ProcessResult result = testing::runProcess(argv);
    // Standard error is appended to the failure message, since it usually explains an unexpected
    // status.
    EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
    // For kNeither neither comparison picks standard output, so "shown" is standard error and
    // "silent" is standard output; the check below makes both empty.
    const std::string& shown = c.stream == Stream::kOut ? result.out : result.err;
    const std::string& silent = c.stream == Stream::kOut ? result.err : result.out;
    // The other stream must stay empty: usage text on standard output after a failure, or a stray
    // line on standard error with --help, fails here.
    EXPECT_EQ(silent, "");
    // Only kNeither also requires the chosen stream to be empty; the helper must print nothing at
    // all.
    if (c.stream == Stream::kNeither) {
      EXPECT_EQ(shown, "");
    }
    // Each expected text must occur somewhere in the shown stream; the stream is printed on
    // failure so the actual wording can be compared.
    for (const char* text : c.says) EXPECT_NE(shown.find(text), std::string::npos) << shown;
    // Only a lone --version that succeeds gets this exact check; the helper's --version exits 2
    // and is skipped.
    if (c.args == std::vector<std::string>{"--version"} && c.exitCode == 0) {
      // The whole output must be the program's name, a space, three dot-separated numbers and one
      // newline; any extra line or word fails the check.
      EXPECT_TRUE(Pattern(std::string(c.program) + " [0-9]+\\.[0-9]+\\.[0-9]+\\n").matchesWhole(result.out))
          << result.out;
    }
  }
}

}  // namespace
}  // namespace mirelo
