#pragma once

// The test-only module that describes the session's progress window (window_description.cc),
// loaded by the session-view driver from its own folder.

namespace mirelo::testing {

inline constexpr char kWindowDescriptionModuleName[] = "mirelo-window-description.so";
inline constexpr char kDescribeWindowSymbol[] = "mirelo_describe_window_for_testing";

}  // namespace mirelo::testing

extern "C" {

// A JSON object describing what the session's window shows now: the title, both texts with
// their font attributes, each element's allocated frame in top-left window coordinates, the
// desktop's text scale, the bar's visibility and animation, and the button; "{}" while no
// such window is shown. The caller frees the text with free().
using MireloDescribeWindowFn = char* (*)();
char* mirelo_describe_window_for_testing();
}
