#pragma once
// The pointer of the X server in DISPLAY, moved and clicked through XTest.
// Kept apart from the tests, whose headers clash with Xlib's macros.

namespace xtest_pointer {

class Pointer {
  public:
    Pointer();  // aborts the test program when DISPLAY cannot be opened
    ~Pointer();
    Pointer(const Pointer&) = delete;
    Pointer& operator=(const Pointer&) = delete;

    void move(int x, int y);
    // Presses (down) or releases the left button where the pointer is.
    void left(bool down);
    int screen_width() const;

  private:
    void* display_ = nullptr;
};

}  // namespace xtest_pointer
