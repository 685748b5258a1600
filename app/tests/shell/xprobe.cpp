// X11 probe for the system test: reports whether the window with a title is mapped and has
// the keyboard focus, asks it to close as a window manager would, or moves the focus away.
//   qfh-shell-xprobe state <title> | close <title> | unfocus
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "xprobe: cannot open the display\n");
    return 1;
  }
  std::string cmd = argv[1];
  if (cmd == "unfocus") {
    XSetInputFocus(d, PointerRoot, RevertToPointerRoot, CurrentTime);
    XSync(d, False);
    std::puts("{\"ok\":true}");
    return 0;
  }
  if (argc < 3) return 2;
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
    std::printf("{\"found\":%zu,\"mapped\":%s,\"focused\":%s}\n", found.size(), mapped ? "true" : "false",
                focused ? "true" : "false");
    return 0;
  }
  if (cmd == "close") {
    Atom protocols = XInternAtom(d, "WM_PROTOCOLS", False);
    Atom del = XInternAtom(d, "WM_DELETE_WINDOW", False);
    for (Window w : found) {
      XEvent ev{};
      ev.xclient.type = ClientMessage;
      ev.xclient.window = w;
      ev.xclient.message_type = protocols;
      ev.xclient.format = 32;
      ev.xclient.data.l[0] = static_cast<long>(del);
      ev.xclient.data.l[1] = CurrentTime;
      XSendEvent(d, w, False, NoEventMask, &ev);
    }
    XSync(d, False);
    std::printf("{\"closed\":%zu}\n", found.size());
    return 0;
  }
  return 2;
}
