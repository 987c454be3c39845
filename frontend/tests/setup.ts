import { afterEach } from "vitest";
import { cleanup, configure } from "@testing-library/preact";

// A loaded machine can take well over a second to render a view: waits are bounded, but loosely.
configure({ asyncUtilTimeout: 10000 });

afterEach(() => cleanup());
