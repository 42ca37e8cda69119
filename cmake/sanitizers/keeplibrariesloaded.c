/* Linked into every program of an address-sanitizer build only.
 *
 * The GL and Vulkan drivers unload their libraries when the last display or
 * instance goes, and LeakSanitizer looks for leaks at exit, later: the blocks
 * a driver keeps for the life of the process are then reported from frames
 * of no module, which no suppression can name. Keeping every library loaded
 * lets the suppressions in scripts/sanitizers/lsan.supp name the driver.
 * The programs export this symbol, so the drivers' own calls reach it. */
int dlclose(void* handle) {
    (void)handle;
    return 0;
}
