#pragma once

// The C entry points of the window module (mirelo-update-window.so), which the helper loads
// at run time so that none of its other modes maps the toolkit. Nothing else of the module
// is visible from outside.

namespace mirelo {

class SessionView;

// The name of the module file, looked for in the folder of the helper's own executable.
inline constexpr char kWindowModuleName[] = "mirelo-update-window.so";
inline constexpr char kMakeWindowViewSymbol[] = "mirelo_make_window_view";

}  // namespace mirelo

extern "C" {

// Opens the default display (X11 or Wayland) and returns a new window view that the caller
// owns, or null when no display can be opened. The toolkit's own main loop is never run: the
// window lives on the default GLib main context, which the caller iterates.
using MireloMakeWindowViewFn = mirelo::SessionView* (*)();
mirelo::SessionView* mirelo_make_window_view();
}
