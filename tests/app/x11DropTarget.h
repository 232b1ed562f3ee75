#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Another X client with a drop target (XDND version 5) at (700, 100), 300 x 300, on
// $DISPLAY, which drags the pointer itself through XTEST: from a point of the source
// window, pressed, onto the target, and released once the target has answered the drag.
// It takes the drop by the direct save (into folder) or as text/uri-list, the way file
// managers do; as some do, it also asks for text/uri-list while the drag hovers.
class X11DropTarget {
 public:
  enum class Take { DirectSave, UriList };
  struct Result {
    std::vector<std::string> types;  // the drag's types, as offered
    std::string offeredName;         // the direct save's file name
    std::string hoverAnswer;         // text/uri-list while hovering, and whether its first path existed then
    bool hoverPathExisted = false;
    std::string dropAnswer;          // "S"/"E" of the direct save, or the drop's text/uri-list
    bool finished = false;           // XdndFinished sent
    std::string failure;             // what went wrong on the target's side
  };

  // Starts the drag from (x, y) in root coordinates at once, on a thread of its own.
  X11DropTarget(Take take, std::string folder, int x, int y);
  ~X11DropTarget();
  bool done() const { return ended; }
  Result result() const;

 private:
  void run(Take take, const std::string& folder, int x, int y);
  mutable std::mutex guard;
  Result outcome;
  std::atomic<bool> ended{false};
  std::atomic<bool> quit{false};
  std::thread worker;
};
