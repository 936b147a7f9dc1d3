// Watching the front-panel buttons: InitialButton once, then ReadPushButton about ten times a
// second. While another process scans, the driver answers busy; the watch simply polls again.
// While another program holds the scanner's USB interface, no press can be seen: the watch says
// so once, polls on, and says when the scanner answers again.
#pragma once

#include <chrono>
#include <memory>

namespace ktscan_cli {

class ButtonWatch {
  public:
    enum class Result { Pressed, Interrupted, Failed, NotPressed };
    // Null (with the failure printed) when InitialButton fails for another reason than busy.
    static std::unique_ptr<ButtonWatch> Start();
    // Waits for the next press; `button` gets 1, 2 or 3.
    Result WaitForPress(int* button);
    // One look at the buttons: Pressed (with `button`), NotPressed (also while another process
    // scans) or Failed.
    Result Look(int* button);

  private:
    ButtonWatch() = default;
    bool initialized_ = false;
    bool held_said_ = false;  // the foreign holder was named and has not let go since
    bool Initialize(bool* failed);
    // A look that the driver refused as busy after `spent_ms`, and one it answered.
    void NoteBusy(std::chrono::steady_clock::duration spent);
    void NoteAnswered();
};

}  // namespace ktscan_cli
