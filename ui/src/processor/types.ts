import type { PassingProps } from "../app/context";

/** The shell's shared state as the processor screen's parts get it, with the router's navigation. */
export type ProcessorStateProps = PassingProps & { navigate: (to: string) => void };
