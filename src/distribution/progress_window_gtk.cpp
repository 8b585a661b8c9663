// The progress window on GTK 3: status text, progress bar and cancel button,
// refreshed every 100 milliseconds from the shared progress.

#include "distribution/progress_window.h"

#if __has_include(<gtk/gtk.h>)
#include <gtk/gtk.h>

#include <cstdlib>

namespace qor::dist {
namespace {

// It lives on the stack of run_gtk_window, and the timer and signal handlers hold its address, so
// that function must not return while they can still run.
struct WindowState {
  CancelFlag cancel;
  ProgressShare* share = nullptr;
  int language = 0;
  GtkWidget* window = nullptr;
  GtkWidget* status = nullptr;
  GtkWidget* bar = nullptr;
};

// Runs on the GTK main loop, so it may touch widgets; the worker's state reaches it only through
// tick().
gboolean on_tick(gpointer data) {
  auto* s = static_cast<WindowState*>(data);
  const TickView view = tick(*s->share, s->cancel->load(), s->language);
  if (view.close) {
    if (view.show_failure) {
      // The text goes in as an argument to "%s", so a percent sign in a translation is not read as
      // a format directive.
      GtkWidget* box = gtk_message_dialog_new(GTK_WINDOW(s->window), GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                              GTK_BUTTONS_OK, "%s",
                                              std::string(window_text(s->language, WindowText::failure)).c_str());
      gtk_window_set_title(GTK_WINDOW(box), "QOR");
      // This runs a nested main loop until the box is answered. GLib does not dispatch a timer
      // again inside its own callback, so no second tick starts meanwhile.
      gtk_dialog_run(GTK_DIALOG(box));
      gtk_widget_destroy(box);
    }
    // Destroying the window emits "destroy", which calls gtk_main_quit and lets run_gtk_window
    // return.
    gtk_widget_destroy(s->window);
    return G_SOURCE_REMOVE;
  }
  gtk_label_set_text(GTK_LABEL(s->status), view.status.c_str());
  // The bar value is a percentage, so 75 becomes 0.75. Without a value the bar keeps its last
  // position.
  if (view.bar) gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(s->bar), *view.bar / 100.0);
  return G_SOURCE_CONTINUE;
}

// The close box asks to cancel; the window stays until the worker is done.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  support::set_cancel_flag(static_cast<WindowState*>(data)->cancel);
  // TRUE stops GTK's default handling, which would destroy the window.
  return TRUE;
}

void on_cancel(GtkButton*, gpointer data) { support::set_cancel_flag(static_cast<WindowState*>(data)->cancel); }

}  // namespace

// An empty result means no window could be opened, and 1 that creating it failed; in both cases
// start_worker has not been called. 0 means the window ran and closed, whatever the worker's
// outcome.
std::optional<int> run_gtk_window(int language, const CancelFlag& cancel, ProgressShare& share,
                                  const std::function<void()>& start_worker) {
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if ((display == nullptr || *display == '\0') && (wayland == nullptr || *wayland == '\0')) return std::nullopt;
  // Unlike gtk_init, this reports failure instead of ending the process.
  if (!gtk_init_check(nullptr, nullptr)) return std::nullopt;

  WindowState state;
  state.cancel = cancel;
  state.share = &share;
  state.language = language;
  state.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (state.window == nullptr) return 1;
  gtk_window_set_title(GTK_WINDOW(state.window), std::string(window_text(language, WindowText::title)).c_str());
  gtk_window_set_default_size(GTK_WINDOW(state.window), 520, 230);
  gtk_window_set_resizable(GTK_WINDOW(state.window), FALSE);
  gtk_window_set_position(GTK_WINDOW(state.window), GTK_WIN_POS_CENTER);

  GtkWidget* layout = gtk_fixed_new();
  state.status = gtk_label_new(std::string(window_text(language, WindowText::status)).c_str());
  gtk_label_set_xalign(GTK_LABEL(state.status), 0.0);
  gtk_label_set_yalign(GTK_LABEL(state.status), 0.0);
  gtk_widget_set_size_request(state.status, 456, 64);
  gtk_fixed_put(GTK_FIXED(layout), state.status, 26, 24);
  state.bar = gtk_progress_bar_new();
  gtk_widget_set_size_request(state.bar, 456, 22);
  gtk_fixed_put(GTK_FIXED(layout), state.bar, 26, 96);
  GtkWidget* button = gtk_button_new_with_label(std::string(window_text(language, WindowText::button)).c_str());
  gtk_widget_set_size_request(button, 110, 32);
  // 372 + 110 = 482 = 26 + 456, so the button's right edge lines up with the bar's.
  gtk_fixed_put(GTK_FIXED(layout), button, 372, 136);
  gtk_container_add(GTK_CONTAINER(state.window), layout);

  g_signal_connect(state.window, "delete-event", G_CALLBACK(on_delete), &state);
  g_signal_connect(state.window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_signal_connect(button, "clicked", G_CALLBACK(on_cancel), &state);
  g_timeout_add(100, on_tick, &state);
  gtk_widget_show_all(state.window);
  // Started last, when widgets, handlers and timer are in place. It has to return before gtk_main
  // can draw anything.
  start_worker();
  gtk_main();
  return 0;
}

}  // namespace qor::dist

#else

namespace qor::dist {

std::optional<int> run_gtk_window(int, const CancelFlag&, ProgressShare&, const std::function<void()>&) {
  return std::nullopt;
}

}  // namespace qor::dist

#endif
