/* A client that does nothing but exist with a version. */
int main(void) { return 0; }
