// Watching the front-panel buttons: InitialButton once, then ReadPushButton about ten times a
// second. While another process scans, the driver answers busy; the watch simply polls again.
#pragma once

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
    bool Initialize(bool* failed);
};

}  // namespace ktscan_cli
