// A value shared by pages, with a hook that follows it.
import { useEffect, useState } from "preact/hooks";

export interface Store<T> {
  get(): T;
  set(value: T): void;
  use(): T;
}

export function createStore<T>(initial: T): Store<T> {
  let value = initial;
  const watchers = new Set<(v: T) => void>();
  return {
    get: () => value,
    set(next) {
      value = next;
      for (const w of [...watchers]) w(value);
    },
    use() {
      const [v, setV] = useState(value);
      useEffect(() => {
        watchers.add(setV);
        setV(value);
        return () => void watchers.delete(setV);
      }, []);
      return v;
    },
  };
}
