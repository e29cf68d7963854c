// Process entry; the shell's start-up lives in app/.
int main() { return 0; }
