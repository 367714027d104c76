// The program itself is WinMain (mavode.cpp); the platform's entry calls it.
