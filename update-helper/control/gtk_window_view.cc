// The progress window of the foreground session in GTK 3. Built as its own module
// (mirelo-update-window.so) and loaded only by the session, so that the helper's other modes
// never map the toolkit.
//
// The window never runs a loop of its own: gtk_init_check attaches the display's event source
// to the default GLib main context, which the session already iterates, and the bar's
// animation is a timeout on the same context.
//
// The toolkit's accessibility bridge stays on, so that a screen reader finds the window, its
// texts, the bar and the button on the accessibility bus, hears each change of state, and
// knows the bar busy while it pulses. Nothing here changes the process environment: whatever
// the toolkit reads from it, the relaunched application gets the environment the helper was
// started with.
//
// The texts are English in the code and translated through the window's gettext catalogues
// (po/ in the source tree) into the language of the user's locale.

#include "update-helper/control/gtk_window_view.h"

#include <gdk/gdkwayland.h>
#include <gdk/gdkx.h>
#include <gtk/gtk-a11y.h>
#include <gtk/gtk.h>
#include <wayland-client.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/hang_up.h"
#include "platform/message_catalog.h"
#include "update-helper/control/session_view.h"

#define MIRELO_EXPORT __attribute__((visibility("default")))

namespace mirelo {
namespace {

// The content area in logical pixels at the default text scale. Frames below are given with
// the origin at the bottom left of this area, y growing upwards; GTK places from the top left.
constexpr int kContentWidth = 420;
constexpr int kContentHeight = 160;

struct Frame {
  int x, y, width, height;
};

constexpr Frame kHeadlineFrame{24, 94, 372, 28};
constexpr Frame kDetailFrame{24, 66, 372, 24};
constexpr Frame kBarFrame{24, 30, 372, 12};
constexpr Frame kCloseFrame{306, 20, 90, 32};

// The headline is 18 pixels at the default resolution of 96 dots per inch. It is given in
// points so that it grows with the desktop's text scale as the body text does, and it is
// never smaller than this factor times the body text.
constexpr double kHeadlinePoints = 13.5;
constexpr double kHeadlineOverBody = 1.2;
constexpr double kDefaultResolution = 96.0;
// Far beyond any real text scale; keeps the layout's arithmetic sound for a nonsensical one.
constexpr double kMaximumScale = 16.0;
// How often the indeterminate bar moves; GTK animates smoothly between two pulses.
constexpr guint kPulseMilliseconds = 100;

// A button's theme usually asks for a little more height than the frame allows; this keeps
// the title centred but lets the button fit its frame exactly.
constexpr char kCompactButtonCss[] = "button { min-height: 0; padding-top: 2px; padding-bottom: 2px; }";

// The font resolution the toolkit lays text out with, in dots per inch: the desktop's
// setting times its text scale (GDK_DPI_SCALE, the large-text setting).
double fontResolution(GtkWidget* widget) {
  const double resolution = pango_cairo_context_get_resolution(gtk_widget_get_pango_context(widget));
  return resolution > 0 ? resolution : kDefaultResolution;
}

// A font size in points, whether the font gives it in points or in device pixels.
double sizeInPoints(const PangoFontDescription* font, double resolution) {
  const double size = static_cast<double>(pango_font_description_get_size(font)) / PANGO_SCALE;
  return pango_font_description_get_size_is_absolute(font) ? size * 72.0 / resolution : size;
}

GtkWidget* plainLabel() {
  GtkWidget* label = gtk_label_new(nullptr);
  gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
  gtk_label_set_yalign(GTK_LABEL(label), 0.5f);
  gtk_label_set_selectable(GTK_LABEL(label), FALSE);
  gtk_label_set_single_line_mode(GTK_LABEL(label), TRUE);
  // Never cut: a text wider than its frame widens the window instead.
  gtk_label_set_ellipsize(GTK_LABEL(label), PANGO_ELLIPSIZE_NONE);
  return label;
}

// The progress bar pulses while the work has no known length. Its accessible object then
// reports it busy and indeterminate, so that a screen reader does not read the pulse's
// position as a value ("0 %"). The widget type adds nothing but that accessible type; whether
// the bar is busy is kept on the widget.
constexpr char kBusyKey[] = "mirelo-busy";

bool barIsBusy(GtkWidget* bar) { return g_object_get_data(G_OBJECT(bar), kBusyKey) != nullptr; }

AtkObjectClass* busyBarAccessibleParent = nullptr;

AtkStateSet* busyBarStates(AtkObject* accessible) {
  AtkStateSet* states = busyBarAccessibleParent->ref_state_set(accessible);
  GtkWidget* bar = gtk_accessible_get_widget(GTK_ACCESSIBLE(accessible));
  if (bar != nullptr && barIsBusy(bar)) {
    atk_state_set_add_state(states, ATK_STATE_BUSY);
    atk_state_set_add_state(states, ATK_STATE_INDETERMINATE);
  }
  return states;
}

// A subtype that adds no fields: its sizes are its parent's.
GType registerSubtype(GType parent, const char* name, GClassInitFunc classInit) {
  GTypeQuery query;
  g_type_query(parent, &query);
  return g_type_register_static_simple(parent, g_intern_static_string(name), query.class_size, classInit,
                                       query.instance_size, nullptr, static_cast<GTypeFlags>(0));
}

GType busyBarAccessibleType() {
  static const GType type =
      registerSubtype(GTK_TYPE_PROGRESS_BAR_ACCESSIBLE, "MireloBusyBarAccessible", [](gpointer klass, gpointer) {
        busyBarAccessibleParent = ATK_OBJECT_CLASS(g_type_class_peek_parent(klass));
        ATK_OBJECT_CLASS(klass)->ref_state_set = &busyBarStates;
      });
  return type;
}

GType busyBarType() {
  static const GType type = registerSubtype(GTK_TYPE_PROGRESS_BAR, "MireloBusyBar", [](gpointer klass, gpointer) {
    gtk_widget_class_set_accessible_type(GTK_WIDGET_CLASS(klass), busyBarAccessibleType());
  });
  return type;
}

void setBarBusy(GtkWidget* bar, bool busy) {
  if (barIsBusy(bar) == busy) return;
  g_object_set_data(G_OBJECT(bar), kBusyKey, busy ? GINT_TO_POINTER(1) : nullptr);
  AtkObject* accessible = gtk_widget_get_accessible(bar);
  atk_object_notify_state_change(accessible, ATK_STATE_BUSY, busy);
  atk_object_notify_state_change(accessible, ATK_STATE_INDETERMINATE, busy);
}

// The application as assistive tools name it: the window's title rather than the program's
// file name, which the toolkit's application object reports on its own.
void nameApplication(const std::string& name) {
  g_set_application_name(name.c_str());
  static std::string applicationName;
  applicationName = name;
  // The class of the application's accessible object, kept for the life of the process.
  auto* root = ATK_OBJECT_CLASS(g_type_class_ref(GTK_TYPE_TOPLEVEL_ACCESSIBLE));
  root->get_name = [](AtkObject*) -> const gchar* { return applicationName.c_str(); };
}

// Openbox keeps the minimise, maximise and close buttons on a title bar whatever the window's
// hints allow, and honours one decoration hint only: no title bar at all. Under it the window
// goes without one (its title stays known to pagers and assistive tools); a minimised window
// without a taskbar entry could not be found again.
bool keepsButtonsOnItsTitleBar(GdkScreen* screen) {
  if (!GDK_IS_X11_SCREEN(screen)) return false;
  const char* name = gdk_x11_screen_get_window_manager_name(screen);
  return name != nullptr && std::strcmp(name, "Openbox") == 0;
}

// Xlib calls this on a broken connection before the exit handler below. The toolkit's own
// handler ends the process; this one leaves the decision to the exit handler.
int keepGoingOnIOError(Display*) { return 0; }

class GtkWindowView;

// A watch on the compositor's connection that runs before the toolkit's own event source:
// that source ends the process as soon as it reads from, or writes to, a connection whose
// compositor has gone. At a higher priority and ready from its prepare step on, this watch
// keeps the toolkit's source from being prepared or checked in the same loop iteration, and
// its dispatch closes the display, which takes the toolkit's source away.
struct CompositorWatch {
  GSource source;
  GPollFD connection;
  GtkWindowView* view;
};

class GtkWindowView final : public SessionView {
 public:
  explicit GtkWindowView(std::unique_ptr<MessageCatalog> catalog) : catalog_(std::move(catalog)) {}
  GtkWindowView(const GtkWindowView&) = delete;
  GtkWindowView& operator=(const GtkWindowView&) = delete;

  ~GtkWindowView() override {
    stopPulse();
    stopCompositorWatch();
    if (lostSource_ != 0) g_source_remove(lostSource_);
    if (xDisplay_ != nullptr && !lost_) XSetIOErrorExitHandler(xDisplay_, &ignoreBrokenDisplay, nullptr);
    if (window_ != nullptr && !lost_) gtk_widget_destroy(window_);
  }

  // A broken connection to the X server or the compositor ends the process in the toolkit;
  // with these watches the window goes and the session carries on without it.
  void watchDisplay(GdkDisplay* display) {
    if (GDK_IS_X11_DISPLAY(display)) {
      xDisplay_ = gdk_x11_display_get_xdisplay(display);
      XSetIOErrorHandler(&keepGoingOnIOError);
      XSetIOErrorExitHandler(xDisplay_, &GtkWindowView::displayBroke, this);
    } else if (GDK_IS_WAYLAND_DISPLAY(display)) {
      static GSourceFuncs functions = {&GtkWindowView::compositorPrepare, &GtkWindowView::compositorCheck,
                                       &GtkWindowView::compositorDispatch, nullptr, nullptr, nullptr};
      GSource* source = g_source_new(&functions, sizeof(CompositorWatch));
      auto* watch = reinterpret_cast<CompositorWatch*>(source);
      watch->connection.fd = wl_display_get_fd(gdk_wayland_display_get_wl_display(display));
      watch->connection.events = G_IO_HUP | G_IO_ERR;
      watch->view = this;
      g_source_add_poll(source, &watch->connection);
      g_source_set_priority(source, G_PRIORITY_HIGH);
      g_source_attach(source, nullptr);
      compositorWatch_ = source;
    }
  }

  void show() override {
    if (window_ != nullptr || lost_) return;
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(window_);
    const std::string title = translate(kWindowTitle);
    gtk_window_set_title(window, title.c_str());
    nameApplication(title);
    gtk_window_set_resizable(window, FALSE);
    gtk_window_set_deletable(window, FALSE);
    gtk_window_set_keep_above(window, TRUE);
    gtk_window_set_skip_taskbar_hint(window, TRUE);
    gtk_window_set_skip_pager_hint(window, TRUE);
    gtk_window_set_type_hint(window, GDK_WINDOW_TYPE_HINT_DIALOG);
    // A screen reader reads a dialog out as it appears, title and texts.
    atk_object_set_role(gtk_widget_get_accessible(window_), ATK_ROLE_DIALOG);
    gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    // Centre the whole window, title bar included, not only its content.
    gtk_window_set_gravity(window, GDK_GRAVITY_CENTER);
    // Alt+F4 or the window menu ask to close; the session decides when the window goes.
    g_signal_connect(window_, "delete-event", G_CALLBACK(gtk_true), nullptr);
    // Without a taskbar entry a minimised window could not be found again.
    g_signal_connect(window_, "window-state-event", G_CALLBACK(&GtkWindowView::stateChanged), nullptr);

    // The frames are the layout at the default text scale; a larger scale grows the layout,
    // and the window with it, in proportion.
    resolution_ = fontResolution(window_);
    scale_ = std::clamp(resolution_ / kDefaultResolution, 1.0, kMaximumScale);

    GtkWidget* fixed = gtk_fixed_new();
    gtk_widget_set_size_request(fixed, scaled(kContentWidth), scaled(kContentHeight));
    gtk_container_add(GTK_CONTAINER(window_), fixed);
    fixed_ = fixed;

    headline_ = plainLabel();
    place(headline_, kHeadlineFrame, true);
    detail_ = plainLabel();
    place(detail_, kDetailFrame, true);
    setLabelFonts();

    bar_ = GTK_WIDGET(g_object_new(busyBarType(), nullptr));
    gtk_progress_bar_set_pulse_step(GTK_PROGRESS_BAR(bar_), 0.1);
    place(bar_, kBarFrame, false);

    // Tells assistive tools of each change of state: an object of the notification role
    // that appears with the new texts as its name, which a screen reader reads out. It takes
    // no room and draws nothing.
    announcement_ = gtk_drawing_area_new();
    gtk_widget_set_size_request(announcement_, 1, 1);
    gtk_widget_set_no_show_all(announcement_, TRUE);
    gtk_fixed_put(GTK_FIXED(fixed_), announcement_, 0, 0);
    atk_object_set_role(gtk_widget_get_accessible(announcement_), ATK_ROLE_NOTIFICATION);
    // The toolkit reports no change of a first name: every announcement's name is a change.
    atk_object_set_name(gtk_widget_get_accessible(announcement_), "");

    applyState(WindowState::kPreparing);

    // The title bar keeps only what moving needs: no close, minimise, maximise or resize.
    // GTK sets these hints while realising, so they are narrowed afterwards.
    gtk_widget_realize(window_);
    GdkWindow* surface = gtk_widget_get_window(window_);
    gdk_window_set_functions(surface, GDK_FUNC_MOVE);
    gdk_window_set_decorations(surface, keepsButtonsOnItsTitleBar(gtk_widget_get_screen(window_))
                                            ? GDK_DECOR_BORDER
                                            : static_cast<GdkWMDecoration>(GDK_DECOR_BORDER | GDK_DECOR_TITLE));

    gtk_widget_show_all(window_);
    // Asks for the keyboard focus, also on Wayland, where the toolkit asks the compositor to
    // activate the window (xdg-activation) when it offers that.
    gtk_window_present(window);
  }

  void showState(WindowState state) override {
    if (!usable() || state == state_) return;
    applyState(state);
    const WindowTexts texts = windowTexts(state);
    announce(joined(translate(texts.headline), translate(texts.detail)));
  }

  void whenClosed(std::function<void()> handler) override { onClose_ = std::move(handler); }

  bool showsWindow() const override { return window_ != nullptr && !lost_; }

  void whenWindowLost(std::function<void()> handler) override { onLost_ = std::move(handler); }

 private:
  bool usable() const { return window_ != nullptr && !lost_; }

  std::string translate(std::string_view english) const { return catalog_->translate(english); }

  // A headline and the line under it, read out as one message.
  std::string joined(const std::string& headline, const std::string& detail) const {
    // TRANSLATORS: A headline (%1) and the line under it (%2), read out as one message by a
    // screen reader.
    std::string out = translate(translatable("%1. %2"));
    const size_t first = out.find("%1");
    if (first != std::string::npos) out.replace(first, 2, headline);
    const size_t second = out.find("%2", first == std::string::npos ? 0 : first + headline.size());
    if (second != std::string::npos) out.replace(second, 2, detail);
    return out;
  }

  // The texts, the bar and the button of `state`.
  void applyState(WindowState state) {
    state_ = state;
    const WindowTexts texts = windowTexts(state);
    const std::string headline = translate(texts.headline);
    gtk_label_set_text(GTK_LABEL(headline_), headline.c_str());
    gtk_label_set_text(GTK_LABEL(detail_), translate(texts.detail).c_str());
    // A screen reader announces the bar by what it shows progress of.
    atk_object_set_name(gtk_widget_get_accessible(bar_), headline.c_str());
    switch (state) {
      case WindowState::kPreparing:
      case WindowState::kInstalling:
      case WindowState::kRollingBack:
        setBarBusy(bar_, true);
        startPulse();
        break;
      case WindowState::kRolledBack:
        // Done: a full bar, no longer busy.
        stopPulse();
        gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(bar_), 1.0);
        setBarBusy(bar_, false);
        break;
      case WindowState::kExpired:
        stopPulse();
        setBarBusy(bar_, false);
        gtk_widget_hide(bar_);
        addCloseButton(joined(headline, translate(texts.detail)));
        break;
    }
  }

  // Shows the notification object anew with `text` as its name.
  void announce(const std::string& text) {
    atk_object_set_name(gtk_widget_get_accessible(announcement_), text.c_str());
    gtk_widget_hide(announcement_);
    gtk_widget_show(announcement_);
  }

  // The "Close" button, described by why the window stays and what to do.
  void addCloseButton(const std::string& description) {
    if (close_ != nullptr) return;
    close_ = gtk_button_new_with_label(translate(kCloseTitle).c_str());
    atk_object_set_description(gtk_widget_get_accessible(close_), description.c_str());
    setLanguage(gtk_bin_get_child(GTK_BIN(close_)));
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, kCompactButtonCss, -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(close_), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
    g_signal_connect(close_, "clicked", G_CALLBACK(&GtkWindowView::closeClicked), this);
    place(close_, kCloseFrame, false);

    // The keyboard reaches the button at once: it has the focus (Return and Space press a
    // focused button), it is the default (Return), and Escape presses it too.
    GtkAccelGroup* keys = gtk_accel_group_new();
    gtk_window_add_accel_group(GTK_WINDOW(window_), keys);
    gtk_widget_add_accelerator(close_, "clicked", keys, GDK_KEY_Escape, static_cast<GdkModifierType>(0),
                               static_cast<GtkAccelFlags>(0));
    g_object_unref(keys);
    gtk_widget_set_can_default(close_, TRUE);
    gtk_widget_show(close_);
    gtk_widget_grab_default(close_);
    gtk_widget_grab_focus(close_);
    // The state changed after minutes of waiting: bring the window forward for the keyboard.
    gtk_window_present(GTK_WINDOW(window_));
  }

  int scaled(int length) const { return static_cast<int>(std::lround(length * scale_)); }

  // Puts `widget` at its frame, grown by the text scale. A label also keeps the right margin
  // of its frame, so that a text wider than the frame widens the window by its own width.
  void place(GtkWidget* widget, const Frame& frame, bool isLabel) {
    gtk_widget_set_size_request(widget, scaled(frame.width), scaled(frame.height));
    if (isLabel) gtk_widget_set_margin_end(widget, scaled(kContentWidth - frame.x - frame.width));
    gtk_fixed_put(GTK_FIXED(fixed_), widget, scaled(frame.x), scaled(kContentHeight - frame.y - frame.height));
  }

  // The language of the texts, so that the fonts chosen for them are that language's own
  // (Japanese and Chinese share code points but not their forms).
  void setLanguage(GtkWidget* label) {
    if (language_ == nullptr) return;
    PangoAttrList* attributes = gtk_label_get_attributes(GTK_LABEL(label));
    attributes = attributes != nullptr ? pango_attr_list_copy(attributes) : pango_attr_list_new();
    pango_attr_list_insert(attributes, pango_attr_language_new(language_));
    gtk_label_set_attributes(GTK_LABEL(label), attributes);
    pango_attr_list_unref(attributes);
  }

  // Both lines in the language of their texts; the headline semibold, and larger than the
  // body text at every text scale.
  void setLabelFonts() {
    const std::string language = catalog_->language();
    if (!language.empty()) language_ = pango_language_from_string(language.c_str());
    setLanguage(detail_);
    PangoFontDescription* body = nullptr;
    gtk_style_context_get(gtk_widget_get_style_context(detail_), GTK_STATE_FLAG_NORMAL, GTK_STYLE_PROPERTY_FONT,
                          &body, nullptr);
    double points = kHeadlinePoints;
    if (body != nullptr) {
      points = std::max(points, kHeadlineOverBody * sizeInPoints(body, resolution_));
      pango_font_description_free(body);
    }
    PangoAttrList* attributes = pango_attr_list_new();
    pango_attr_list_insert(attributes, pango_attr_weight_new(PANGO_WEIGHT_SEMIBOLD));
    pango_attr_list_insert(attributes, pango_attr_size_new(static_cast<int>(std::lround(points * PANGO_SCALE))));
    gtk_label_set_attributes(GTK_LABEL(headline_), attributes);
    pango_attr_list_unref(attributes);
    setLanguage(headline_);
  }

  // Called by Xlib, from inside whatever toolkit call met the broken connection: only note
  // it here, and leave the toolkit alone until the main loop comes round.
  static void displayBroke(Display*, void* self) {
    auto* view = static_cast<GtkWindowView*>(self);
    if (view->lost_) return;
    view->lost_ = true;
    // Before the toolkit's display source, which would otherwise poll the dead connection
    // without end.
    view->lostSource_ = g_idle_add_full(G_PRIORITY_HIGH, &GtkWindowView::forgetDisplay, view, nullptr);
  }
  static void ignoreBrokenDisplay(Display*, void*) {}

  // The compositor's end of the connection is closed.
  static bool hungUp(int fd) { return isHungUp(fd); }
  static gboolean compositorPrepare(GSource* source, gint* timeout) {
    *timeout = -1;
    return hungUp(reinterpret_cast<CompositorWatch*>(source)->connection.fd);
  }
  static gboolean compositorCheck(GSource* source) {
    return (reinterpret_cast<CompositorWatch*>(source)->connection.revents & (G_IO_HUP | G_IO_ERR)) != 0;
  }
  static gboolean compositorDispatch(GSource* source, GSourceFunc, gpointer) {
    GtkWindowView* view = reinterpret_cast<CompositorWatch*>(source)->view;
    g_source_unref(view->compositorWatch_);
    view->compositorWatch_ = nullptr;
    if (!view->lost_) {
      view->lost_ = true;
      forgetDisplay(view);
    }
    return G_SOURCE_REMOVE;
  }
  void stopCompositorWatch() {
    if (compositorWatch_ == nullptr) return;
    g_source_destroy(compositorWatch_);
    g_source_unref(compositorWatch_);
    compositorWatch_ = nullptr;
  }

  static gboolean stateChanged(GtkWidget* window, GdkEventWindowState* event, gpointer) {
    if ((event->changed_mask & GDK_WINDOW_STATE_ICONIFIED) && (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED)) {
      gtk_window_deiconify(GTK_WINDOW(window));
    }
    return FALSE;
  }

  static void closeClicked(GtkButton*, gpointer self) {
    auto* view = static_cast<GtkWindowView*>(self);
    // The callback may replace or destroy the view; run a copy.
    if (std::function<void()> onClose = view->onClose_) onClose();
  }

  // Lets go of the window and of the display after the connection broke. Requests on the
  // broken connection are dropped by Xlib, so taking the window down is safe; closing the
  // display removes the toolkit's event source from the main loop.
  static gboolean forgetDisplay(gpointer self) {
    auto* view = static_cast<GtkWindowView*>(self);
    view->lostSource_ = 0;
    view->stopPulse();
    view->stopCompositorWatch();
    GdkDisplay* display = gtk_widget_get_display(view->window_);
    gtk_widget_destroy(view->window_);
    view->window_ = view->fixed_ = view->headline_ = view->detail_ = view->bar_ = view->close_ = nullptr;
    view->announcement_ = nullptr;
    gdk_display_close(display);
    // The handler may replace or destroy the view; run a copy.
    if (std::function<void()> onLost = view->onLost_) onLost();
    return G_SOURCE_REMOVE;
  }

  static gboolean pulse(gpointer bar) {
    gtk_progress_bar_pulse(GTK_PROGRESS_BAR(bar));
    return G_SOURCE_CONTINUE;
  }

  void startPulse() {
    if (pulseSource_ == 0) pulseSource_ = g_timeout_add(kPulseMilliseconds, &GtkWindowView::pulse, bar_);
  }

  void stopPulse() {
    if (pulseSource_ != 0) g_source_remove(pulseSource_);
    pulseSource_ = 0;
  }

  std::unique_ptr<MessageCatalog> catalog_;
  PangoLanguage* language_ = nullptr;
  WindowState state_ = WindowState::kPreparing;
  Display* xDisplay_ = nullptr;
  GSource* compositorWatch_ = nullptr;
  GtkWidget* window_ = nullptr;
  GtkWidget* fixed_ = nullptr;
  GtkWidget* headline_ = nullptr;
  GtkWidget* detail_ = nullptr;
  GtkWidget* bar_ = nullptr;
  GtkWidget* close_ = nullptr;
  GtkWidget* announcement_ = nullptr;
  double resolution_ = kDefaultResolution;
  double scale_ = 1.0;
  guint pulseSource_ = 0;
  guint lostSource_ = 0;
  bool lost_ = false;
  std::function<void()> onClose_;
  std::function<void()> onLost_;
};

}  // namespace
}  // namespace mirelo

extern "C" MIRELO_EXPORT mirelo::SessionView* mirelo_make_window_view(const char* folder) {
  // The helper's own locale stays as it is: the window needs none of the environment's.
  gtk_disable_setlocale();
  // The helper writes nothing to its standard streams, and the toolkit's messages (an
  // accessibility bus that cannot be reached, a theme it cannot find) are no exception:
  // they are dropped. A fatal error still ends the process.
  static std::once_flag quiet;
  std::call_once(quiet, [] {
    g_log_set_writer_func([](GLogLevelFlags, const GLogField*, gsize, gpointer) { return G_LOG_WRITER_HANDLED; },
                          nullptr, nullptr);
  });
  if (!gtk_init_check(nullptr, nullptr)) return nullptr;
  auto catalog = std::make_unique<mirelo::MessageCatalog>(
      mirelo::kWindowTextDomain, std::string(folder != nullptr ? folder : "") + mirelo::kWindowLocaleFolder);
  auto view = std::make_unique<mirelo::GtkWindowView>(std::move(catalog));
  view->watchDisplay(gdk_display_get_default());
  return view.release();
}
