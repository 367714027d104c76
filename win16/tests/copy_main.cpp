// A program that runs in copies, as a player does: the first copy makes its window and
// "plays" for a while; a later start finds that window and stops it. Arguments: the
// milliseconds to wait before the window is made, and how long to play; COPY_READY names a file
// made once the copy knows it is the first.
// Exit status: 0 played to the end, 3 stopped, 1 stopped the running copy, 2 found no window.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "win16/windows.h"

using namespace win16;

namespace {

constexpr UINT kPlayed = 0x0400;  // the first message number of a program's own

LRESULT proc(HWND, UINT message, WPARAM, LPARAM) {
  if (message == WM_DESTROY) PostQuitMessage(3);
  if (message == kPlayed) PostQuitMessage(0);
  return 0;
}

}  // namespace

int WinMain(HINSTANCE instance, HINSTANCE previous, LPSTR line, int) {
  if (previous != nullptr) {
    HWND running = FindWindow("Copy", "Copy");
    if (running == nullptr) {
      std::fputs("Null handle\n", stderr);
      return 2;
    }
    SendMessage(running, WM_DESTROY, 0, 0);
    return 1;
  }
  // The instance lock is ours: a test that needs the first copy to be first waits for this.
  if (const char* ready = std::getenv("COPY_READY")) std::fclose(std::fopen(ready, "w"));
  char* rest = line;
  const long delay_ms = std::strtol(rest, &rest, 10);
  const long play_ms = std::strtol(rest, &rest, 10);
  std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
  WNDCLASS wc{};
  wc.lpfnWndProc = proc;
  wc.hInstance = instance;
  wc.lpszClassName = "Copy";
  RegisterClass(&wc);
  HWND w = CreateWindow("Copy", "Copy", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                        CW_USEDEFAULT, nullptr, nullptr, instance, nullptr);
  std::thread([w, play_ms] {
    std::this_thread::sleep_for(std::chrono::milliseconds(play_ms));
    PostMessage(w, kPlayed, 0, 0);
  }).detach();
  MSG msg{};
  while (GetMessage(&msg, nullptr, 0, 0)) DispatchMessage(&msg);
  return static_cast<int>(msg.wParam);
}
