// The windowing, memory and module services a Windows program of this kind calls, over the
// host system: window classes and windows, a message queue, the running-copy lookup, message
// boxes, the help viewer and movable global memory. Only the names the player uses.
#pragma once
#include <cstdint>

namespace win16 {

using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using UINT = std::uint16_t;
using LONG = std::int32_t;
using BOOL = int;
using ATOM = WORD;
using LPSTR = char*;
using LPCSTR = const char*;
using DWORD_PTR = std::uintptr_t;  // wide enough for a handle or a pointer
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = LONG;

inline constexpr BOOL FALSE = 0;
inline constexpr BOOL TRUE = 1;

struct instance_tag;
struct window;
struct icon_tag;
struct cursor_tag;
struct brush_tag;
struct menu_tag;
struct global_block;
using HINSTANCE = instance_tag*;
using HWND = window*;
using HICON = icon_tag*;
using HCURSOR = cursor_tag*;
using HBRUSH = brush_tag*;
using HMENU = menu_tag*;
using HGLOBAL = global_block*;
using HGDIOBJ = void*;

using WindowProc = LRESULT (*)(HWND, UINT, WPARAM, LPARAM);

struct WNDCLASS {
  UINT style;
  WindowProc lpfnWndProc;
  int cbClsExtra;
  int cbWndExtra;
  HINSTANCE hInstance;
  HICON hIcon;
  HCURSOR hCursor;
  HBRUSH hbrBackground;
  LPCSTR lpszMenuName;
  LPCSTR lpszClassName;
};

struct POINT {
  int x;
  int y;
};

struct MSG {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  DWORD time;
  POINT pt;
};

// Messages.
inline constexpr UINT WM_DESTROY = 0x0002;
inline constexpr UINT WM_QUIT = 0x0012;

// Window styles and placement.
inline constexpr DWORD WS_OVERLAPPEDWINDOW = 0x00CF0000;
inline constexpr int CW_USEDEFAULT = -32768;

// Stock resources.
inline constexpr int IDI_APPLICATION = 32512;
inline constexpr int IDC_ARROW = 32512;
inline constexpr int WHITE_BRUSH = 0;

// Message boxes.
inline constexpr UINT MB_OK = 0x0000;
inline constexpr UINT MB_OKCANCEL = 0x0001;
inline constexpr UINT MB_ICONEXCLAMATION = 0x0030;
inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;

// Help viewer commands.
inline constexpr UINT HELP_INDEX = 0x0003;
inline constexpr UINT HELP_KEY = 0x0101;

// Global memory.
inline constexpr UINT GMEM_MOVEABLE = 0x0002;
inline constexpr UINT GMEM_ZEROINIT = 0x0040;
inline constexpr UINT GMEM_DDESHARE = 0x2000;

ATOM RegisterClass(const WNDCLASS* lpWndClass);
HWND CreateWindow(LPCSTR lpClassName, LPCSTR lpWindowName, DWORD dwStyle, int x, int y, int nWidth,
                  int nHeight, HWND hWndParent, HMENU hMenu, HINSTANCE hInstance, void* lpParam);
// Finds a window of this class and title: one of this program, or one of a running copy
// started by the same user (never another user's). When a copy that holds the instance lock
// has not made its window yet, waits for it up to 3 s.
HWND FindWindow(LPCSTR lpClassName, LPCSTR lpWindowName);
// Delivers a message and returns the window procedure's result. A window of another copy
// receives it inside that copy's GetMessage; a copy that does not answer in time gives 0.
LRESULT SendMessage(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
// Queues a message for a window of this program; callable from any thread.
BOOL PostMessage(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
void PostQuitMessage(int nExitCode);
// Waits for the next posted message (dispatching messages sent by other copies meanwhile).
// Returns FALSE for WM_QUIT, which arrives once the queue is empty after PostQuitMessage.
BOOL GetMessage(MSG* lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax);
BOOL TranslateMessage(const MSG* lpMsg);
LRESULT DispatchMessage(const MSG* lpMsg);
LRESULT DefWindowProc(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);

HICON LoadIcon(HINSTANCE hInstance, int lpIconName);
HCURSOR LoadCursor(HINSTANCE hInstance, int lpCursorName);
HGDIOBJ GetStockObject(int fnObject);

// Written to standard error as "caption: text". A box with OK and Cancel asks on the terminal
// when standard input is one, and answers IDCANCEL otherwise.
int MessageBox(HWND hWnd, LPCSTR lpText, LPCSTR lpCaption, UINT uType);
// Shows a section of a plain-text help file on standard output: the one whose keyword is
// dwData (a text) for HELP_KEY, or the index for HELP_INDEX.
BOOL WinHelp(HWND hWndMain, LPCSTR lpszHelp, UINT uCommand, DWORD_PTR dwData);

// Movable global memory; blocks of any size (beyond 64 KB too).
HGLOBAL GlobalAlloc(UINT uFlags, DWORD dwBytes);
void* GlobalLock(HGLOBAL hMem);
BOOL GlobalUnlock(HGLOBAL hMem);
HGLOBAL GlobalFree(HGLOBAL hMem);  // null on success

// The path of the program file, cut to nSize - 1 characters; returns its length.
int GetModuleFileName(HINSTANCE hModule, LPSTR lpFilename, int nSize);

// The command line WinMain receives joins the arguments with single spaces. A space at
// offset i of that line separates two arguments only when this says so, so that names with
// spaces stay one word. For any other line every space separates.
bool IsArgumentBreak(LPCSTR lpCmdLine, int i);

}  // namespace win16

// The program's entry point, called by the layer's main().
int WinMain(win16::HINSTANCE hInstance, win16::HINSTANCE hPrevInstance, win16::LPSTR lpCmdLine, int nCmdShow);
