/*
 * Plays the receiving side of an XDND drag on a worker thread with its own X connection: it
 * synthesises the mouse press and motion that start a drag at a given point, carries the pointer
 * onto a window it creates, and answers the source's messages. It either takes a text/uri-list,
 * asked for once while hovering and again after the drop, or uses the direct save protocol to name
 * a file in a folder. What it sees goes into an outcome guarded by a mutex, which result() copies
 * out at any time.
 */
#include "x11DropTarget.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace {

// The target covers x 700 to 1000 and y 100 to 400, so the drag ends at its centre, (850, 250).
constexpr int kLeft = 700, kTop = 100, kSize = 300;

// A connection to $DISPLAY, closed with it.
struct OpenDisplay {
  Display* display = XOpenDisplay(nullptr);
  ~OpenDisplay() {
    if (display) XCloseDisplay(display);
  }
};

}  // namespace

X11DropTarget::X11DropTarget(Take take, std::string folder, int x, int y)
    : worker([this, take, folder = std::move(folder), x, y] {
        run(take, folder, x, y);
        ended = true;
      }) {}

// Both loops in run() test quit and wait at most 20 ms per poll, so the join is short once quit is
// set.
X11DropTarget::~X11DropTarget() {
  quit = true;
  worker.join();
}

X11DropTarget::Result X11DropTarget::result() const {
  std::lock_guard<std::mutex> lock(guard);
  return outcome;
}

void X11DropTarget::run(Take take, const std::string& folder, int x, int y) {
  // Takes the mutex itself, so it must not be called while guard is held.
  auto fail = [this](const std::string& why) {
    std::lock_guard<std::mutex> lock(guard);
    outcome.failure = why;
  };
  OpenDisplay open;
  Display* d = open.display;
  if (!d) return fail("no X display");
  auto atom = [d](const char* name) { return XInternAtom(d, name, False); };
  const Window root = DefaultRootWindow(d);
  XSetWindowAttributes attributes{};
  const Window target = XCreateWindow(d, root, kLeft, kTop, kSize, kSize, 0, CopyFromParent, InputOutput,
                                      CopyFromParent, 0, &attributes);
  // Xlib takes format 32 property data as an array of long, even where long has 64 bits; an int
  // here would be read past its end.
  const long version = 5;
  XChangeProperty(d, target, atom("XdndAware"), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&version), 1);
  XMapRaised(d, target);
  XSync(d, False);

  // Returns the raw bytes of a property, or an empty string if it is absent. The length limit
  // counts 32-bit units, so up to 4 MiB is read. With remove set, the property is deleted once it
  // has been read to its end.
  auto property = [d](Window window, Atom name, bool remove) {
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    std::string text;
    if (XGetWindowProperty(d, window, name, 0, 1 << 20, remove ? True : False, AnyPropertyType, &type, &format,
                           &count, &after, &data) == Success &&
        data) {
      text.assign(reinterpret_cast<const char*>(data), count * static_cast<unsigned long>(format / 8));
      XFree(data);
    }
    return text;
  };
  // Press on the row, then onto the target once the drag has begun. The pointer keeps
  // moving, as a hand does, until the drag has begun: the toolkit merges
  // motions that queue up, and a view starts a drag only on a second one. A drag has begun
  // once its window (the XdndSelection's owner) names the direct save's file; an earlier
  // drag's name is taken away first.
  const Atom directSave = atom("XdndDirectSave0");
  if (const Window earlier = XGetSelectionOwner(d, atom("XdndSelection"))) XDeleteProperty(d, earlier, directSave);
  auto begunDrag = [&] {
    const Window owner = XGetSelectionOwner(d, atom("XdndSelection"));
    return owner != 0 && !property(owner, directSave, false).empty();
  };
  XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
  XTestFakeButtonEvent(d, 1, True, CurrentTime);
  XSync(d, False);
  const auto begun = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (int step = 1; !begunDrag(); ++step) {
    if (quit || std::chrono::steady_clock::now() > begun) return fail("the drag did not begin");
    // The pointer wobbles between 4 and 40 pixels right of the press and 0 to 2 below it, so
    // successive positions differ: step 1 gives (x + 8, y + 1), step 10 gives (x + 4, y + 1).
    XTestFakeMotionEvent(d, -1, x + 4 * (step % 10 + 1), y + step % 3, CurrentTime);
    XSync(d, False);
    pollfd wait{ConnectionNumber(d), POLLIN, 0};
    ::poll(&wait, 1, 20);
  }
  // Ten even steps to the centre. Multiplying before dividing makes the last land exactly: with x
  // = 100 the first is 140 + 710 / 10 = 211 and the tenth 850.
  for (int step = 1; step <= 10; ++step)
    XTestFakeMotionEvent(d, -1, x + 40 + (kLeft + kSize / 2 - x - 40) * step / 10, y + 10 + (kTop + kSize / 2 - y - 10) * step / 10,
                         CurrentTime);
  XSync(d, False);

  const Atom answer = atom("BUCKETDESK_DROP_ANSWER");
  Window source = 0;
  bool released = false, hoverAsked = false, dropped = false;
  // Lets the button go at most once, whichever path gets there first; the call after the loop
  // covers a drag that was never dropped, so the button does not stay pressed.
  auto release = [&] {
    if (released) return;
    released = true;
    XTestFakeButtonEvent(d, 1, False, CurrentTime);
    XFlush(d);
  };
  // Goes to source, so it is usable only after XdndEnter has set it. The action sits in the fifth
  // slot for XdndStatus but in the third for XdndFinished.
  auto send = [&](const char* message, long second, long fifth) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.display = d;
    event.xclient.window = source;
    event.xclient.message_type = atom(message);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(target);
    event.xclient.data.l[1] = second;
    event.xclient.data.l[4] = fifth;
    if (std::strcmp(message, "XdndFinished") == 0) event.xclient.data.l[2] = static_cast<long>(atom("XdndActionCopy"));
    XSendEvent(d, source, False, NoEventMask, &event);
    XFlush(d);
  };
  // The first path of a text/uri-list, and whether it exists.
  auto firstPathExists = [](const std::string& list) {
    if (list.rfind("file://", 0) != 0) return false;
    const std::string path = list.substr(7, list.find_first_of("\r\n") - 7);
    return ::access(path.c_str(), F_OK) == 0;
  };

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!quit && std::chrono::steady_clock::now() < deadline) {
    // XNextEvent blocks on an empty queue, which would keep quit and the deadline from being
    // noticed.
    if (!XPending(d)) {
      pollfd wait{ConnectionNumber(d), POLLIN, 0};
      ::poll(&wait, 1, 20);
      continue;
    }
    XEvent event;
    XNextEvent(d, &event);
    if (event.type == ClientMessage) {
      const Atom type = event.xclient.message_type;
      if (type == atom("XdndEnter")) {
        source = static_cast<Window>(event.xclient.data.l[0]);
        std::vector<std::string> types;
        // Bit 0 says the source offers more than three types and lists them in a property;
        // otherwise they are in the message itself, with zero for an unused slot.
        if (event.xclient.data.l[1] & 1) {
          const std::string list = property(source, atom("XdndTypeList"), false);
          for (std::size_t at = 0; at + sizeof(Atom) <= list.size(); at += sizeof(Atom)) {
            Atom one;
            std::memcpy(&one, list.data() + at, sizeof one);
            char* name = XGetAtomName(d, one);
            types.emplace_back(name);
            XFree(name);
          }
        } else {
          for (int i = 2; i < 5; ++i)
            if (event.xclient.data.l[i]) {
              char* name = XGetAtomName(d, static_cast<Atom>(event.xclient.data.l[i]));
              types.emplace_back(name);
              XFree(name);
            }
        }
        std::lock_guard<std::mutex> lock(guard);
        outcome.types = types;
      } else if (type == atom("XdndPosition")) {
        // Positions keep coming while the pointer hovers, but one request is enough; the button
        // stays down until its answer arrives.
        if (take == Take::UriList && !hoverAsked) {
          hoverAsked = true;
          XConvertSelection(d, atom("XdndSelection"), atom("text/uri-list"), answer, target,
                            static_cast<Time>(event.xclient.data.l[3]));
        }
        send("XdndStatus", 1, static_cast<long>(atom("XdndActionCopy")));
        if (take == Take::DirectSave) release();
      } else if (type == atom("XdndDrop")) {
        dropped = true;
        const Time when = static_cast<Time>(event.xclient.data.l[2]);
        if (take == Take::DirectSave) {
          const std::string name = property(source, atom("XdndDirectSave0"), false);
          {
            std::lock_guard<std::mutex> lock(guard);
            outcome.offeredName = name;
          }
          const std::string uri = "file://" + folder + "/" + name;
          // The source must find the full destination on its own window before the conversion
          // below asks it to save there, so this write comes first.
          XChangeProperty(d, source, atom("XdndDirectSave0"), atom("text/plain"), 8, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(uri.data()), static_cast<int>(uri.size()));
          XConvertSelection(d, atom("XdndSelection"), atom("XdndDirectSave0"), answer, target, when);
        } else {
          XConvertSelection(d, atom("XdndSelection"), atom("text/uri-list"), answer, target, when);
        }
        XFlush(d);
      }
    } else if (event.type == SelectionNotify) {
      // A zero property means the source refused the conversion, which counts as an empty answer.
      // Reading removes the property, as the hover and drop answers share it.
      const std::string text = event.xselection.property == 0 ? std::string() : property(target, answer, true);
      // Before the drop this can only be the hover answer. Whether its path exists is recorded
      // before the button is released, so it shows the state during the hover.
      if (!dropped) {
        std::lock_guard<std::mutex> lock(guard);
        outcome.hoverAnswer = text;
        outcome.hoverPathExisted = firstPathExists(text);
        release();  // looked at while hovering: now the drop
        continue;
      }
      send("XdndFinished", 1, 0);
      std::lock_guard<std::mutex> lock(guard);
      outcome.dropAnswer = text;
      outcome.finished = true;
      break;
    }
  }
  release();
  XDestroyWindow(d, target);
  XSync(d, False);
  // Reached after the deadline or a quit too; the flags in the message tell how far the drag got.
  if (!result().finished)
    fail("no drop answered within 30 s (" + std::string(source ? "entered" : "never entered") +
         (released ? ", released" : "") + (dropped ? ", dropped" : "") + ")");
}
