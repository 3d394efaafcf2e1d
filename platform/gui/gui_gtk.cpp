/*
 * Implements the desktop backend on GTK 3 and libnotify: the main loop, posting tasks to it, the
 * log window, and the status icon with its menu and balloons. post wraps each task in a one-shot
 * idle source on the default main context, so tasks posted from any thread run on the thread
 * inside run(). makeWindow records the newest log window in g_window, and the tray's three-second
 * embed check packs the tray menu into that window's title bar when no tray host took the icon.
 * Balloons wait on the Tray until the icon is embedded or that check fires, then go to the
 * Notifier thread, which reports failures through onError and posts shown back to the GUI thread.
 */
#include <gtk/gtk.h>
#include <libnotify/notify.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/gui/backend.h"
#include "platform/gui/lsan_suppressions.h"

// In this unit, which every program with the GTK backend links, so that the list comes with it.
#if defined(__SANITIZE_ADDRESS__)
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
  // Hands the leak sanitizer this suppression list, so address-sanitized builds do not report the
  // leaks it names.
  return qor::gui::kLeakSuppressions;
}
#endif

namespace qor::gui::backend {

namespace {

// run() saves and restores this around its own loop, so quit always ends the innermost running
// loop.
GMainLoop* g_loop = nullptr;  // the running main loop (GUI thread)
// Set by makeWindow; destroy clears it only while it still points at the window being destroyed.
Window* g_window = nullptr;   // the log window, where the menu goes when no tray host is there

using Task = std::function<void()>;

// Runs the task once; returning G_SOURCE_REMOVE ends the idle source, and GLib then calls
// deleteTask on the heap copy.
gboolean runTask(gpointer data) {
  (*static_cast<Task*>(data))();
  return G_SOURCE_REMOVE;
}

void deleteTask(gpointer data) { delete static_cast<Task*>(data); }

// "a\r\n" and "a\n\r\n" both end one line.
std::string oneLine(std::string_view text) {
  std::string s(text);
  // Example: "a\r\n" loses its CR LF and gains "\n"; "a\n\r\n" becomes "a\n" and gains nothing, so
  // neither leaves an empty line. Text without a trailing CR LF passes unchanged.
  if (s.ends_with("\r\n")) {
    s.resize(s.size() - 2);
    if (!s.ends_with("\n")) s += '\n';
  }
  return s;
}

// Balloons are sent by a thread of their own: the notification service answers over D-Bus, and
// the GUI thread does not wait for it.
class Notifier {
 public:
  using Report = std::function<void(std::string_view)>;
  static Notifier& instance() {
    static Notifier* n = new Notifier;  // never destroyed: its thread runs to the end
    return *n;
  }
  // shown is posted to the GUI thread once the notification service took the balloon.
  void show(std::string title, std::string text, Report report, std::function<void()> shown) {
    {
      std::lock_guard lock(m_);
      jobs_.push_back(Job{std::move(title), std::move(text), std::move(report), std::move(shown)});
      // The worker thread starts with the first balloon, under the lock so two callers cannot both
      // start one; it is detached and waits for jobs until the process ends.
      if (!started_) {
        started_ = true;
        std::thread([this] { loop(); }).detach();
      }
    }
    // A job pushed before the thread first waits is not lost: the predicate wait in loop() checks
    // the queue before sleeping.
    cv_.notify_one();
  }

 private:
  struct Job {
    std::string title, text;
    Report report;
    std::function<void()> shown;
  };
  void loop() {
    // notify_init runs once, on this thread; when it fails, every later job is reported as an
    // error and never retried.
    const bool ready = notify_init("QorCard");
    for (;;) {
      Job job;
      {
        std::unique_lock lock(m_);
        cv_.wait(lock, [&] { return !jobs_.empty(); });
        // The job is moved out under the lock and shown without it, so show() never waits on the
        // D-Bus round trip.
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      std::string error;
      if (!ready) {
        error = "the notification library could not start";
      } else {
        NotifyNotification* n = notify_notification_new(job.title.c_str(), job.text.c_str(), "dialog-information");
        GError* err = nullptr;
        if (!notify_notification_show(n, &err)) {
          // The GError's message is copied into error before the GError is freed.
          error = err ? err->message : "not shown";
          if (err) g_error_free(err);
        }
        g_object_unref(n);
      }
      if (!error.empty()) {
        // Failures go to report as one line and shown is dropped, so shown runs only for balloons
        // the service took.
        if (job.report) job.report("balloon \"" + job.text + "\": " + error);
      } else if (job.shown) {
        // Posted rather than called, so shown runs on the GUI thread and not on this worker.
        post(std::move(job.shown));
      }
    }
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  bool started_ = false;
};

}  // namespace

bool displayNamed() {
  const char* x = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  // An empty variable counts as unset; either display variable alone is enough.
  return (x && *x) || (w && *w);
}

bool available() { return true; }

// gtk_init_check returns false instead of exiting when no display can be opened; GTK gets no
// command-line arguments.
bool init() { return gtk_init_check(nullptr, nullptr); }

void run() {
  // The outer loop pointer is kept and restored on return, so after a nested run ends, quit
  // reaches the outer loop again.
  GMainLoop* outer = g_loop;
  g_loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(g_loop);
  g_main_loop_unref(g_loop);
  g_loop = outer;
}

void quit() {
  // Without a running loop, quit does nothing, and nothing remembers it for a later run.
  if (g_loop) g_main_loop_quit(g_loop);
}

void post(std::function<void()> task) {
  // Idle priority: the task runs after pending events and redraws. deleteTask frees the heap copy
  // whether the task ran or the source was removed unrun.
  g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, runTask, new Task(std::move(task)), deleteTask);
}

// ---- The log window ----------------------------------------------------------------------------

struct Window {
  // The LogWindow whose requestClose and isVisible this window consults; not owned.
  LogWindow* owner = nullptr;
  GtkWidget* win = nullptr;
  GtkWidget* header = nullptr;
  GtkWidget* view = nullptr;
  GtkTextBuffer* buffer = nullptr;
  // Made with left gravity FALSE, so the mark stays after text inserted at the end and append can
  // scroll to it.
  GtkTextMark* end = nullptr;
};

namespace {

gboolean onDelete(GtkWidget*, GdkEvent*, gpointer data) {
  // Every close request goes through LogWindow::requestClose, which hides or destroys per
  // enableClose; returning TRUE keeps GTK from destroying the window itself.
  static_cast<Window*>(data)->owner->requestClose();
  return TRUE;  // hidden, or already destroyed by requestClose
}

}  // namespace

std::shared_ptr<Window> makeWindow(LogWindow& owner, int width, int height, int minWidth, int minHeight) {
  auto w = std::make_shared<Window>();
  w->owner = &owner;
  const std::uint32_t style = owner.style();
  w->win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(w->win);
  gtk_window_set_title(win, owner.title().c_str());

  // A title bar of our own, so the boxes follow the style bits on every desktop.
  w->header = gtk_header_bar_new();
  GtkHeaderBar* bar = GTK_HEADER_BAR(w->header);
  gtk_header_bar_set_title(bar, owner.title().c_str());
  gtk_header_bar_set_show_close_button(bar, TRUE);
  // Example: with kMinimizeBox set and kMaximizeBox clear, the layout is "menu:minimize,close";
  // close is always present.
  std::string layout = "menu:";
  if (style & kMinimizeBox) layout += "minimize,";
  if (style & kMaximizeBox) layout += "maximize,";
  layout += "close";
  gtk_header_bar_set_decoration_layout(bar, layout.c_str());
  gtk_window_set_titlebar(win, w->header);

  gtk_window_set_default_size(win, width, height);
  GdkGeometry hints{};
  hints.min_width = minWidth;
  hints.min_height = minHeight;
  gtk_window_set_geometry_hints(win, nullptr, &hints, GDK_HINT_MIN_SIZE);
  // Resizable only while the sizing-border bit is set; SetFixedSize(true) clears it.
  gtk_window_set_resizable(win, (style & kSizeBorder) != 0);
  if (!(style & kMinimizeBox) && !(style & kMaximizeBox)) gtk_window_set_type_hint(win, GDK_WINDOW_TYPE_HINT_DIALOG);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  GtkWidget* scroll = gtk_scrolled_window_new(nullptr, nullptr);
  // No horizontal scroll bar, since lines wrap at word or character; the vertical bar is always
  // shown.
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroll), GTK_POLICY_NEVER, GTK_POLICY_ALWAYS);
  gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(scroll), GTK_SHADOW_IN);
  w->view = gtk_text_view_new();
  GtkTextView* view = GTK_TEXT_VIEW(w->view);
  gtk_text_view_set_editable(view, FALSE);
  gtk_text_view_set_wrap_mode(view, GTK_WRAP_WORD_CHAR);
  gtk_text_view_set_left_margin(view, 2);
  // Return stays in the view: it activates nothing.
  gtk_text_view_set_accepts_tab(view, FALSE);
  w->buffer = gtk_text_view_get_buffer(view);
  GtkTextIter end;
  gtk_text_buffer_get_end_iter(w->buffer, &end);
  w->end = gtk_text_buffer_create_mark(w->buffer, "end", &end, FALSE);
  gtk_container_add(GTK_CONTAINER(scroll), w->view);
  gtk_box_pack_start(GTK_BOX(box), scroll, TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(w->win), box);
  // Only the contents and header are shown here; the top-level window waits for the task posted
  // below.
  gtk_widget_show_all(box);
  gtk_widget_show(w->header);
  g_signal_connect(w->win, "delete-event", G_CALLBACK(onDelete), w.get());
  gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  // A new main window shows once the loop runs, unless it was hidden before.
  post([w] {
    // The captured shared pointer keeps the struct alive until the task runs; a window destroyed
    // first has win null and is not shown.
    if (w->win && w->owner->isVisible()) gtk_widget_show(w->win);
  });
  // The newest window replaces any earlier one as the fallback host for the tray menu.
  g_window = w.get();
  return w;
}

void append(Window& w, std::string_view text) {
  // After destroy the buffer is null and appends are dropped.
  if (!w.buffer) return;
  const std::string line = oneLine(text);
  // GtkTextBuffer needs valid UTF-8, so invalid bytes are replaced rather than the text rejected.
  gchar* valid = g_utf8_make_valid(line.data(), static_cast<gssize>(line.size()));
  GtkTextIter end;
  gtk_text_buffer_get_end_iter(w.buffer, &end);
  gtk_text_buffer_insert(w.buffer, &end, valid, -1);
  g_free(valid);

  // The newest kLineLimit lines stay; the oldest go.
  int lines = gtk_text_buffer_get_line_count(w.buffer);
  gtk_text_buffer_get_end_iter(w.buffer, &end);
  // Example: "a\nb\n" counts 3 lines, the last one empty; the end iterator starts a line, so lines
  // becomes 2.
  if (gtk_text_iter_starts_line(&end)) --lines;  // the empty line after the last line feed
  if (lines > static_cast<int>(LogWindow::kLineLimit)) {
    GtkTextIter from, to;
    gtk_text_buffer_get_start_iter(w.buffer, &from);
    gtk_text_buffer_get_iter_at_line(w.buffer, &to, lines - static_cast<int>(LogWindow::kLineLimit));
    gtk_text_buffer_delete(w.buffer, &from, &to);
  }
  // Keeps the end mark, and so the newest line, in view after each append.
  gtk_text_view_scroll_mark_onscreen(GTK_TEXT_VIEW(w.view), w.end);
}

void show(Window& w, bool visible) {
  if (!w.win) return;
  if (visible) {
    gtk_widget_show(w.win);
    // present also raises and focuses a window that was already shown.
    gtk_window_present(GTK_WINDOW(w.win));
  } else {
    gtk_widget_hide(w.win);
  }
}

std::string text(const Window& w) {
  if (!w.buffer) return {};
  GtkTextIter from, to;
  gtk_text_buffer_get_bounds(w.buffer, &from, &to);
  // FALSE leaves out embedded images and widgets; lines come back separated by "\n" as appended.
  gchar* t = gtk_text_buffer_get_text(w.buffer, &from, &to, FALSE);
  std::string out(t);
  g_free(t);
  return out;
}

void destroy(Window& w) {
  // Clearing g_window keeps the embed check from packing the menu into a destroyed header.
  if (g_window == &w) g_window = nullptr;
  if (w.win) gtk_widget_destroy(w.win);
  // Null pointers turn later append, show and text calls into no-ops and make the pending show
  // task skip the window.
  w.win = w.header = w.view = nullptr;
  w.buffer = nullptr;
}

// ---- The tray icon -----------------------------------------------------------------------------

struct Tray {
  struct Balloon {
    std::string title, text;
    std::function<void()> shown;
  };
  TrayIcon* owner = nullptr;
  GtkStatusIcon* icon = nullptr;
  GtkWidget* menu = nullptr;
  std::vector<GtkWidget*> items;
  // Source id of the pending embed check, or 0; the callback zeroes it itself before its source
  // ends.
  guint embedCheck = 0;
  // Balloons wait until a tray host took the icon, or none did in time (the log window stands in
  // for it then); from then on they go at once.
  std::vector<Balloon> pending;
  // Set once by sendPending and never cleared, so later balloons skip the queue.
  bool balloonsGo = false;
  // Removing a pending check keeps its callback from receiving a freed Tray; the menu holds the
  // reference sunk in makeTray, dropped by the unref after destroy.
  ~Tray() {
    if (embedCheck) g_source_remove(embedCheck);
    if (icon) g_object_unref(icon);
    if (menu) {
      gtk_widget_destroy(menu);
      g_object_unref(menu);
    }
  }
};

namespace {

// GtkStatusIcon is the XEMBED tray icon that GTK 3 still has; it is deprecated there.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

gboolean onButtonPress(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
  auto* t = static_cast<Tray*>(data);
  // Only a plain left press calls onLeftClick, not the extra event of a double click; FALSE lets
  // GTK go on with the event.
  if (event->type == GDK_BUTTON_PRESS && event->button == 1 && t->owner->onLeftClick) t->owner->onLeftClick();
  return FALSE;
}

void sendPending(Tray& t) {
  t.balloonsGo = true;
  // Each queued balloon uses the owner's onError as it is now; shown is moved out, so clearing the
  // vector loses nothing still needed.
  for (auto& b : t.pending) Notifier::instance().show(b.title, b.text, t.owner->onError, std::move(b.shown));
  t.pending.clear();
}

void onEmbedded(GtkStatusIcon* icon, GParamSpec*, gpointer data) {
  // notify::embedded fires on both gaining and losing a host; only gaining one flushes the queue.
  if (gtk_status_icon_is_embedded(icon)) sendPending(*static_cast<Tray*>(data));
}

void onPopupMenu(GtkStatusIcon* icon, guint button, guint time, gpointer data) {
  auto* t = static_cast<Tray*>(data);
  // Positions the menu at the icon, using the button and time of the event that asked for it.
  gtk_menu_popup(GTK_MENU(t->menu), nullptr, nullptr, gtk_status_icon_position_menu, icon, button, time);
}

// No tray host took the icon: the menu goes into the log window's title bar, and the window
// shows, so that every action stays reachable.
gboolean onEmbedCheck(gpointer data) {
  auto* t = static_cast<Tray*>(data);
  // Zeroed first, because returning G_SOURCE_REMOVE ends this source, and dispose or ~Tray must
  // not remove it again.
  t->embedCheck = 0;
  if (!t->icon || gtk_status_icon_is_embedded(t->icon)) return G_SOURCE_REMOVE;
  // Balloons stop waiting even though no tray host appeared.
  sendPending(*t);
  if (t->owner->onError) {
    t->owner->onError("tray: no notification area took the icon; its menu is in the log window's title bar");
  }
  if (g_window && g_window->header) {
    GtkWidget* button = gtk_menu_button_new();
    gtk_menu_button_set_popup(GTK_MENU_BUTTON(button), t->menu);
    gtk_header_bar_pack_start(GTK_HEADER_BAR(g_window->header), button);
    gtk_widget_show(button);
    // A hidden log window is shown by calling onLeftClick, as a click on the icon would, so the
    // new menu button can be seen.
    if (!g_window->owner->isVisible() && t->owner->onLeftClick) t->owner->onLeftClick();
  }
  return G_SOURCE_REMOVE;
}

void runAction(GtkMenuItem*, gpointer data) { (*static_cast<Task*>(data))(); }

// The signal connection owns the action; freeAction deletes it when the handler is disconnected or
// the item is destroyed.
void freeAction(gpointer data, GClosure*) { delete static_cast<Task*>(data); }

}  // namespace

std::shared_ptr<Tray> makeTray(TrayIcon& owner) {
  auto t = std::make_shared<Tray>();
  t->owner = &owner;
  t->menu = gtk_menu_new();
  // gtk_menu_new returns a floating reference; sinking it makes it the Tray's own, released in
  // ~Tray.
  g_object_ref_sink(t->menu);
  return t;
}

std::error_code setIcon(Tray& t, const std::string& file) {
  GError* err = nullptr;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(file.c_str(), &err);
  if (!pixbuf) {
    // A missing file maps to no_such_file_or_directory and other file errors to io_error; anything
    // else, such as an unknown image format, maps to invalid_argument.
    std::error_code ec = std::make_error_code(std::errc::invalid_argument);
    if (err && err->domain == G_FILE_ERROR) {
      ec = err->code == G_FILE_ERROR_NOENT ? std::make_error_code(std::errc::no_such_file_or_directory)
                                           : std::make_error_code(std::errc::io_error);
    }
    if (err) g_error_free(err);
    return ec;
  }
  if (!t.icon) {
    // The icon is made on the first successful load and stays hidden until setVisible; later loads
    // only swap the image.
    t.icon = gtk_status_icon_new_from_pixbuf(pixbuf);
    gtk_status_icon_set_visible(t.icon, FALSE);
    gtk_status_icon_set_name(t.icon, "QorCard");
    gtk_status_icon_set_title(t.icon, "QorCard");
    // Handlers receive the raw Tray pointer, so the icon has to go before the Tray does; dispose
    // and ~Tray release it.
    g_signal_connect(t.icon, "button-press-event", G_CALLBACK(onButtonPress), &t);
    g_signal_connect(t.icon, "popup-menu", G_CALLBACK(onPopupMenu), &t);
    g_signal_connect(t.icon, "notify::embedded", G_CALLBACK(onEmbedded), &t);
  } else {
    gtk_status_icon_set_from_pixbuf(t.icon, pixbuf);
  }
  g_object_unref(pixbuf);
  return {};
}

void setToolTip(Tray& t, const std::string& text) {
  // Before setIcon has made the icon, the tooltip is dropped, not kept for later.
  if (!t.icon) return;
  std::string s;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Each CR of a CR LF pair is skipped. Example: "a\r\nb" gives "a\nb"; a lone CR stays.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    s += text[i];
  }
  gtk_status_icon_set_tooltip_text(t.icon, s.c_str());
}

void setVisible(Tray& t, bool visible) {
  if (!t.icon) return;
  gtk_status_icon_set_visible(t.icon, visible);
  // One check per pending period: a second setVisible(true) before it fires adds none, and hiding
  // does not cancel it.
  if (visible && !t.embedCheck) t.embedCheck = g_timeout_add_seconds(3, onEmbedCheck, &t);
}

void dispose(Tray& t) {
  // The pending check is removed before the icon goes, so it never reads a null icon after
  // dispose.
  if (t.embedCheck) g_source_remove(t.embedCheck);
  t.embedCheck = 0;
  if (t.icon) {
    gtk_status_icon_set_visible(t.icon, FALSE);
    g_object_unref(t.icon);
    t.icon = nullptr;
  }
  // The menu stays for ~Tray; only an open popup closes.
  gtk_menu_popdown(GTK_MENU(t.menu));
}

G_GNUC_END_IGNORE_DEPRECATIONS

void addEntry(Tray& t, const std::string& text, std::function<void()> action) {
  GtkWidget* item = gtk_menu_item_new_with_label(text.c_str());
  g_signal_connect_data(item, "activate", G_CALLBACK(runAction), new Task(std::move(action)), freeAction,
                        GConnectFlags{});
  gtk_menu_shell_append(GTK_MENU_SHELL(t.menu), item);
  gtk_widget_show(item);
  t.items.push_back(item);
}

void setEnabled(Tray& t, std::size_t index, bool enabled) {
  // Indexes follow addEntry order; an index out of range is ignored.
  if (index < t.items.size()) gtk_widget_set_sensitive(t.items[index], enabled);
}

void showBalloon(Tray& t, const std::string& title, const std::string& text, std::function<void()> shown) {
  // Until the embed check settles, balloons queue together with their shown callbacks.
  if (t.balloonsGo) {
    Notifier::instance().show(title, text, t.owner->onError, std::move(shown));
  } else {
    t.pending.push_back(Tray::Balloon{title, text, std::move(shown)});
  }
}

bool messageBoxFromAnyThread() { return false; }

void messageBox(const std::string& title, const std::string& text) {
  GtkWidget* d =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(d), title.c_str());
  gtk_window_set_position(GTK_WINDOW(d), GTK_WIN_POS_CENTER);
  // gtk_dialog_run spins a nested loop until OK or close, so the caller blocks while other GUI
  // events go on.
  gtk_dialog_run(GTK_DIALOG(d));
  gtk_widget_destroy(d);
}

}  // namespace qor::gui::backend
