// Entry point of the archiver.
int main() { return 0; }
