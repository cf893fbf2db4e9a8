#pragma once

// The C entry points of the window module (mirelo-update-window.so), which the helper loads
// at run time so that none of its other modes maps the toolkit. Nothing else of the module
// is visible from outside.

namespace mirelo {

class SessionView;

// The name of the module file, looked for in the folder of the helper's own executable.
inline constexpr char kWindowModuleName[] = "mirelo-update-window.so";
inline constexpr char kMakeWindowViewSymbol[] = "mirelo_make_window_view";
// The window's translations: <folder of the helper>/locale/<language>/LC_MESSAGES/<domain>.mo.
inline constexpr char kWindowLocaleFolder[] = "locale";
inline constexpr char kWindowTextDomain[] = "mirelo-update-helper";

}  // namespace mirelo

extern "C" {

// Opens the default display (X11 or Wayland) and returns a new window view that the caller
// owns, or null when no display can be opened. `folder` is the helper's own folder, with its
// final "/", where the window's translations are installed. The toolkit's own main loop is
// never run: the window lives on the default GLib main context, which the caller iterates.
using MireloMakeWindowViewFn = mirelo::SessionView* (*)(const char* folder);
mirelo::SessionView* mirelo_make_window_view(const char* folder);
}
