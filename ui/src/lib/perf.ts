/** A mark on the page's performance timeline ("merrowvane:<name>"), for measuring the start-up. */
export function mark(name: string): void {
  try {
    performance.mark(`merrowvane:${name}`);
  } catch {
    // no timeline
  }
}
