// The main window's page.
import { render } from "preact";
import { App } from "./views/App";
import "./styles/main.css";

const root = document.getElementById("app");
if (root) render(<App />, root);
