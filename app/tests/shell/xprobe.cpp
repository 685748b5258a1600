// X11 probe for the system tests: reports whether the window with a title is mapped and has
// the keyboard focus, asks it to close as a window manager would, or moves the focus away;
// for a window found by its role (the shell sets the window's label as role), reports its
// geometry and what it asks of a window manager.
//   qfh-shell-xprobe state <title> | close <title> | unfocus
//   qfh-shell-xprobe geometry <role> | hints <role> | close-role <role>
//   qfh-shell-xprobe drag <role> <x> <y> <dx> <dy>   (press at x,y inside it, move, release)
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <unistd.h>
#include <string>
#include <vector>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

namespace {

void collect(Display* d, Window w, const std::string& title, std::vector<Window>& out) {
  char* name = nullptr;
  if (XFetchName(d, w, &name) && name) {
    XWindowAttributes a;
    if (title == name && XGetWindowAttributes(d, w, &a) && a.width >= 100) out.push_back(w);
    XFree(name);
  }
  Window root, parent, *kids = nullptr;
  unsigned n = 0;
  if (XQueryTree(d, w, &root, &parent, &kids, &n)) {
    for (unsigned i = 0; i < n; ++i) collect(d, kids[i], title, out);
    if (kids) XFree(kids);
  }
}

// Top-level windows whose WM_WINDOW_ROLE is `role`.
void collect_role(Display* d, Window w, const std::string& role, std::vector<Window>& out) {
  Atom role_atom = XInternAtom(d, "WM_WINDOW_ROLE", False);
  XTextProperty prop{};
  if (XGetTextProperty(d, w, &prop, role_atom) && prop.value) {
    if (role == reinterpret_cast<const char*>(prop.value)) out.push_back(w);
    XFree(prop.value);
  }
  Window root, parent, *kids = nullptr;
  unsigned n = 0;
  if (XQueryTree(d, w, &root, &parent, &kids, &n)) {
    for (unsigned i = 0; i < n; ++i) collect_role(d, kids[i], role, out);
    if (kids) XFree(kids);
  }
}

// The 32-bit items of a property, empty when it is absent.
std::vector<unsigned long> property(Display* d, Window w, const char* name, Atom type) {
  Atom actual = None;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<unsigned long> out;
  if (XGetWindowProperty(d, w, XInternAtom(d, name, False), 0, 64, False, type, &actual, &format,
                         &n, &after, &data) == Success &&
      data) {
    if (format == 32) {
      auto* items = reinterpret_cast<unsigned long*>(data);
      out.assign(items, items + n);
    }
    XFree(data);
  }
  return out;
}

bool inside(Display* d, Window w, Window target);

void send_delete(Display* d, Window w) {
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w;
  ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, w, False, NoEventMask, &ev);
}

// {"found":n,...} of the first mapped window with the role (or the first one).
char** argv_ = nullptr;

bool move_in_progress(Display* d) {
  Window root, parent, *kids = nullptr;
  unsigned n = 0;
  bool found = false;
  if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &kids, &n)) {
    for (unsigned i = 0; i < n && !found; ++i) {
      XWindowAttributes a;
      if (XGetWindowAttributes(d, kids[i], &a) && a.c_class == InputOnly &&
          a.map_state == IsViewable && a.x == -100 && a.y == -100)
        found = true;
    }
    if (kids) XFree(kids);
  }
  return found;
}

int by_role(Display* d, const std::string& cmd, const std::string& role) {
  std::vector<Window> found;
  collect_role(d, DefaultRootWindow(d), role, found);
  Window w = 0;
  for (Window c : found) {
    XWindowAttributes a;
    if (!w || (XGetWindowAttributes(d, c, &a) && a.map_state == IsViewable)) w = c;
  }
  if (!w) {
    std::printf("{\"found\":0}\n");
    return 0;
  }
  if (cmd == "drag") {
    int x = 0, y = 0;
    Window child;
    XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &x, &y, &child);
    int px = x + std::atoi(argv_[3]), py = y + std::atoi(argv_[4]);
    const int dx = std::atoi(argv_[5]), dy = std::atoi(argv_[6]);
    XTestFakeMotionEvent(d, -1, px, py, CurrentTime);
    XSync(d, False);
    usleep(200000);
    XTestFakeButtonEvent(d, 1, True, CurrentTime);
    XSync(d, False);
    // Without a window manager GDK moves the window itself, through a small input-only window
    // it maps at (-100, -100) while the move lasts; the pointer moves once that is there.
    bool started = false;
    for (int i = 0; i < 100 && !started; ++i) {
      usleep(50000);
      started = move_in_progress(d);
    }
    for (int i = 1; i <= 10; ++i) {
      XTestFakeMotionEvent(d, -1, px + dx * i / 10, py + dy * i / 10, CurrentTime);
      XSync(d, False);
      usleep(50000);
    }
    XTestFakeButtonEvent(d, 1, False, CurrentTime);
    XSync(d, False);
    std::printf("{\"found\":%zu,\"started\":%s}\n", found.size(), started ? "true" : "false");
    return 0;
  }
  if (cmd == "close-role") {
    for (Window c : found) send_delete(d, c);
    XSync(d, False);
    std::printf("{\"found\":%zu}\n", found.size());
    return 0;
  }
  XWindowAttributes a{};
  XGetWindowAttributes(d, w, &a);
  const bool mapped = a.map_state == IsViewable;
  if (cmd == "geometry") {
    int x = 0, y = 0;
    Window child;
    XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &x, &y, &child);
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(d, &focus, &revert);
    std::printf(
        "{\"found\":%zu,\"mapped\":%s,\"focused\":%s,\"x\":%d,\"y\":%d,\"width\":%d,\"height\":%d}"
        "\n",
        found.size(), mapped ? "true" : "false", mapped && inside(d, focus, w) ? "true" : "false",
        x, y, a.width, a.height);
    return 0;
  }
  if (cmd == "hints") {
    Atom above = XInternAtom(d, "_NET_WM_STATE_ABOVE", False);
    Atom skip = XInternAtom(d, "_NET_WM_STATE_SKIP_TASKBAR", False);
    bool is_above = false, skips = false;
    for (unsigned long s : property(d, w, "_NET_WM_STATE", XA_ATOM)) {
      if (s == above) is_above = true;
      if (s == skip) skips = true;
    }
    // _MOTIF_WM_HINTS: flags, functions, decorations, input mode, status; flag 1 means
    // "functions given", 2 "decorations given". Absent parts read as -1 (all allowed).
    auto motif = property(d, w, "_MOTIF_WM_HINTS", AnyPropertyType);
    long functions = -1, decorations = -1;
    if (motif.size() >= 3) {
      if (motif[0] & 1) functions = static_cast<long>(motif[1]);
      if (motif[0] & 2) decorations = static_cast<long>(motif[2]);
    }
    bool urgent = false;
    if (XWMHints* h = XGetWMHints(d, w)) {
      urgent = (h->flags & XUrgencyHint) != 0;
      XFree(h);
    }
    std::printf(
        "{\"found\":%zu,\"mapped\":%s,\"above\":%s,\"skip_taskbar\":%s,\"functions\":%ld,"
        "\"decorations\":%ld,\"urgent\":%s}\n",
        found.size(), mapped ? "true" : "false", is_above ? "true" : "false",
        skips ? "true" : "false", functions, decorations, urgent ? "true" : "false");
    return 0;
  }
  return 2;
}

bool inside(Display* d, Window w, Window target) {
  while (w && w != PointerRoot) {
    if (w == target) return true;
    Window root, parent, *kids = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d, w, &root, &parent, &kids, &n)) return false;
    if (kids) XFree(kids);
    if (w == root) return false;
    w = parent;
  }
  return false;
}

// Windows come and go while the tree is walked; a request on one that just went fails, and
// the walk goes on (Xlib's own handler would end the program).
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "xprobe: cannot open the display\n");
    return 1;
  }
  XSetErrorHandler(ignore_x_error);
  std::string cmd = argv[1];
  if (cmd == "unfocus") {
    XSetInputFocus(d, PointerRoot, RevertToPointerRoot, CurrentTime);
    XSync(d, False);
    std::puts("{\"ok\":true}");
    return 0;
  }
  if (argc < 3) return 2;
  argv_ = argv;
  if (cmd == "drag" && argc < 7) return 2;
  if (cmd == "geometry" || cmd == "hints" || cmd == "close-role" || cmd == "drag")
    return by_role(d, cmd, argv[2]);
  std::vector<Window> found;
  collect(d, DefaultRootWindow(d), argv[2], found);
  if (cmd == "state") {
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(d, &focus, &revert);
    bool mapped = false, focused = false;
    for (Window w : found) {
      XWindowAttributes a;
      if (XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable) {
        mapped = true;
        if (inside(d, focus, w)) focused = true;
      }
    }
    std::printf("{\"found\":%zu,\"mapped\":%s,\"focused\":%s}\n", found.size(),
                mapped ? "true" : "false", focused ? "true" : "false");
    return 0;
  }
  if (cmd == "close") {
    for (Window w : found) send_delete(d, w);
    XSync(d, False);
    std::printf("{\"closed\":%zu}\n", found.size());
    return 0;
  }
  return 2;
}
