/* Does nothing: run_wine.sh runs it to learn whether Wine can start a
   program of this build at all. */
int main(void) { return 0; }
