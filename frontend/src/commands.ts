// Typed access to the commands the pages call. commands.json lists each one with its exact argument
// keys and whether its body exists; a control whose command has no body is not shown.
import table from "./commands.json";
import { bridge } from "./bridge";

type Table = Record<string, { args: string[]; landed: boolean }>;
const commands = table as Table;

export function landed(name: string): boolean {
  return commands[name]?.landed === true;
}

/** Calls a command; the argument keys must be those of the table (a misspelt key would vanish). */
export function call<T = unknown>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  const entry = commands[name];
  if (!entry) return Promise.reject(`unknown command ${name}`);
  for (const key of Object.keys(args)) {
    if (!entry.args.includes(key)) return Promise.reject(`command ${name} takes no argument ${key}`);
  }
  return bridge().invoke<T>(name, args);
}

export function commandTable(): Table {
  return commands;
}
