// Every view module, once: the click dispatch, the input and change handlers and the form
// submissions are looked up here by name.

import * as compute from "./compute.js";
import * as link from "./link.js";
import * as live from "./live.js";
import * as ownServer from "./own_server.js";
import * as problems from "./problems.js";
import * as settings from "./settings.js";
import * as status from "./status.js";
import * as support from "./support.js";

const modules = [status, live, problems, link, settings, ownServer, compute, support];

export const actions = Object.assign({}, ...modules.map((m) => m.actions ?? {}));
export const inputs = Object.assign({}, ...modules.map((m) => m.inputs ?? {}));
export const forms = Object.assign({}, ...modules.map((m) => m.forms ?? {}));
export { support };
