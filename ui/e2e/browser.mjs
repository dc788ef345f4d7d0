// The browser every check and measurement drives (Debian's headless Chromium), and how long a
// check waits for the page before it fails.
export const BROWSER = "/usr/bin/chromium";
export const WAIT_MS = 15_000;
