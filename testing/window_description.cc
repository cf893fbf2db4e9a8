// mirelo-window-description.so: for the window tests only, a description of the session's
// progress window as the toolkit shows it. The session-view driver loads it beside itself
// when a test asks, into a process whose window module (mirelo-update-window.so) already
// runs the toolkit; both then share the one GTK library, so the window is found among the
// toolkit's own windows and read through its public interface. Nothing of it is shipped:
// the window module exports only its entry point.

#include <glib.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/window_description.h"

namespace {

using json = nlohmann::json;

// The toolkit lays text out at this many dots per inch times the desktop's text scale.
constexpr double kDefaultResolution = 96.0;

double fontResolution(GtkWidget* widget) {
  const double resolution = pango_cairo_context_get_resolution(gtk_widget_get_pango_context(widget));
  return resolution > 0 ? resolution : kDefaultResolution;
}

// The session's window: the one shown top-level window whose content is a fixed layout.
GtkWidget* sessionWindow() {
  GtkWidget* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* item = windows; item != nullptr && found == nullptr; item = item->next) {
    GtkWidget* window = GTK_WIDGET(item->data);
    if (gtk_window_get_window_type(GTK_WINDOW(window)) != GTK_WINDOW_TOPLEVEL) continue;
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(window));
    if (child != nullptr && GTK_IS_FIXED(child)) found = window;
  }
  g_list_free(windows);
  return found;
}

json widgetState(GtkWidget* window, GtkWidget* widget) {
  int x = 0;
  int y = 0;
  gtk_widget_translate_coordinates(widget, window, 0, 0, &x, &y);
  GtkAllocation allocation;
  gtk_widget_get_allocation(widget, &allocation);
  return {{"frame", {x, y, allocation.width, allocation.height}},
          {"visible", static_cast<bool>(gtk_widget_get_visible(widget))},
          {"mapped", static_cast<bool>(gtk_widget_get_mapped(widget))}};
}

json labelState(GtkWidget* window, GtkWidget* label, double resolution) {
  json state = widgetState(window, label);
  state["text"] = gtk_label_get_text(GTK_LABEL(label));
  PangoLayout* layout = gtk_label_get_layout(GTK_LABEL(label));
  PangoContext* context = pango_layout_get_context(layout);
  PangoFontDescription* font = pango_font_description_copy(pango_context_get_font_description(context));
  if (PangoAttrList* attributes = gtk_label_get_attributes(GTK_LABEL(label))) {
    PangoAttrIterator* it = pango_attr_list_get_iterator(attributes);
    pango_attr_iterator_get_font(it, font, nullptr, nullptr);
    pango_attr_iterator_destroy(it);
  }
  const double size = static_cast<double>(pango_font_description_get_size(font)) / PANGO_SCALE;
  const bool absolute = pango_font_description_get_size_is_absolute(font);
  const char* family = pango_font_description_get_family(font);
  int textWidth = 0;
  int textHeight = 0;
  pango_layout_get_pixel_size(layout, &textWidth, &textHeight);
  state["font"] = {{"family", family != nullptr ? family : ""},
                   {"weight", static_cast<int>(pango_font_description_get_weight(font))},
                   {"size", size},
                   {"sizeIsAbsolute", absolute},
                   {"pixels", absolute ? size : size * resolution / 72.0}};
  state["textSize"] = {textWidth, textHeight};
  pango_font_description_free(font);
  return state;
}

json describe(GtkWidget* window) {
  json out = json::object();
  GtkWidget* fixed = gtk_bin_get_child(GTK_BIN(window));
  std::vector<GtkWidget*> labels;
  GtkWidget* bar = nullptr;
  GtkWidget* button = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(fixed));
  for (GList* item = children; item != nullptr; item = item->next) {
    GtkWidget* child = GTK_WIDGET(item->data);
    if (GTK_IS_LABEL(child)) labels.push_back(child);
    if (GTK_IS_PROGRESS_BAR(child)) bar = child;
    if (GTK_IS_BUTTON(child)) button = child;
  }
  g_list_free(children);
  // The view places the headline first and the second line after it.
  if (labels.size() != 2 || bar == nullptr) return out;

  const double resolution = fontResolution(window);
  out["title"] = gtk_window_get_title(GTK_WINDOW(window));
  out["resizable"] = static_cast<bool>(gtk_window_get_resizable(GTK_WINDOW(window)));
  // Whether the window system gave the window the keyboard focus.
  out["active"] = static_cast<bool>(gtk_window_is_active(GTK_WINDOW(window)));
  out["scale"] = resolution / kDefaultResolution;
  out["headline"] = labelState(window, labels[0], resolution);
  out["detail"] = labelState(window, labels[1], resolution);
  json barState = widgetState(window, bar);
  // The view moves the bar with a timeout whose data is the bar; it is gone once the bar stops.
  barState["animating"] = g_main_context_find_source_by_funcs_user_data(nullptr, &g_timeout_funcs, bar) != nullptr;
  barState["fraction"] = gtk_progress_bar_get_fraction(GTK_PROGRESS_BAR(bar));
  // As the bar's accessible object reports it to assistive tools.
  AtkStateSet* states = atk_object_ref_state_set(gtk_widget_get_accessible(bar));
  barState["busy"] = static_cast<bool>(atk_state_set_contains_state(states, ATK_STATE_BUSY));
  barState["indeterminate"] = static_cast<bool>(atk_state_set_contains_state(states, ATK_STATE_INDETERMINATE));
  g_object_unref(states);
  out["bar"] = barState;
  if (button != nullptr) {
    json buttonState = widgetState(window, button);
    buttonState["label"] = gtk_button_get_label(GTK_BUTTON(button));
    buttonState["focused"] = static_cast<bool>(gtk_widget_has_focus(button));
    buttonState["default"] = static_cast<bool>(gtk_widget_has_default(button));
    const char* description = atk_object_get_description(gtk_widget_get_accessible(button));
    buttonState["description"] = description != nullptr ? description : "";
    out["close"] = buttonState;
  }
  int width = 0;
  int height = 0;
  gtk_window_get_size(GTK_WINDOW(window), &width, &height);
  out["content"] = {width, height};
  return out;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) char* mirelo_describe_window_for_testing() {
  GtkWidget* window = sessionWindow();
  const std::string text = window != nullptr ? describe(window).dump() : "{}";
  return strdup(text.c_str());
}
