// The service console's page. Everything it shows of operations and types
// comes from the tool's catalogue (/api/catalogue); every call goes through
// `specdbi call` on the console's side (/api/call), with its checks and
// messages; the live calls stream from `specdbi monitor` (/api/live), and
// the latency histograms are the server's own, from `specdbi stats`
// (/api/stats).
'use strict';

const state = {
  catalogue: null,
  types: new Map(),
  operations: new Map(),
  tree: null,          // the nodes of the last tree answer, in tree order
  treeScope: null,
  live: null,          // the live page's state while it is shown
};

// At most this many rows stay in the live table; older ones are dropped.
const kLiveRows = 500;

// ---- Small helpers ---------------------------------------------------------------------------

function el(tag, attributes, ...children) {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(attributes || {})) {
    if (name === 'text') {
      node.textContent = value;
    } else if (name.startsWith('on')) {
      node.addEventListener(name.slice(2), value);
    } else if (value !== undefined && value !== null && value !== false) {
      node.setAttribute(name, value === true ? '' : value);
    }
  }
  for (const child of children.flat()) {
    if (child !== null && child !== undefined) {
      node.append(child instanceof Node ? child : document.createTextNode(String(child)));
    }
  }
  return node;
}

const kSvg = 'http://www.w3.org/2000/svg';
function svg(tag, attributes, ...children) {
  const node = document.createElementNS(kSvg, tag);
  for (const [name, value] of Object.entries(attributes || {})) {
    if (name === 'text') {
      node.textContent = value;
    } else {
      node.setAttribute(name, value);
    }
  }
  for (const child of children.flat()) {
    if (child) {
      node.append(child);
    }
  }
  return node;
}

function show(...children) {
  const main = document.getElementById('main');
  main.replaceChildren(...children);
}

function setStatus(text, bad) {
  const status = document.getElementById('status');
  status.textContent = text;
  status.className = 'status' + (bad ? ' error' : '');
}

async function getJson(path) {
  const response = await fetch(path, {credentials: 'same-origin'});
  if (!response.ok) {
    throw new Error(path + ': ' + response.status + ' ' + (await response.text()).trim());
  }
  return response.json();
}

// One operation through `specdbi call`: {status, output, error, duration_ms}.
async function call(operation, args) {
  const response = await fetch('/api/call', {
    method: 'POST',
    credentials: 'same-origin',
    headers: {'Content-Type': 'application/json'},
    body: JSON.stringify({operation, arguments: args}),
  });
  if (!response.ok) {
    throw new Error('call ' + operation + ': ' + response.status + ' ' +
                    (await response.text()).trim());
  }
  return response.json();
}

function microseconds(us) {
  if (us >= 1000000) return (us / 1000000).toFixed(2) + ' s';
  if (us >= 1000) return (us / 1000).toFixed(us >= 10000 ? 0 : 1) + ' ms';
  return us + ' µs';
}

function clock(ms) {
  const date = new Date(ms);
  return date.toISOString().slice(11, 23);
}

// ---- Values of catalogue types, shown readably ------------------------------------------------

function typeOf(name) {
  return state.types.get(name);
}

// A value of the type `typeName` (its JSON form): records as tables of their
// fields (nested ones folded), lists numbered, optional fields marked.
function renderValue(value, typeName, depth = 0) {
  const type = typeOf(typeName);
  if (value === null || value === undefined) {
    return el('span', {class: 'absent', text: 'absent'});
  }
  if (!type || type.kind === 'primitive' || type.kind === 'enum') {
    return el('span', {text: typeof value === 'string' ? value : JSON.stringify(value)});
  }
  if (type.kind === 'valueset') {
    return el('span', {text: value.length ? value.join(', ') : '(none)'});
  }
  if (type.kind === 'list') {
    if (!value.length) {
      return el('span', {class: 'absent', text: 'empty'});
    }
    const list = el('ol');
    for (const element of value) {
      list.append(el('li', {}, renderValue(element, type.element, depth + 1)));
    }
    return depth > 0 ? el('details', {}, el('summary', {text: value.length + ' × ' + type.element}), list)
                     : list;
  }
  const table = el('table', {class: 'fields'});
  for (const field of type.fields) {
    const fieldValue = value[field.name];
    table.append(el('tr', {'data-field': field.name},
      el('th', {}, field.name, field.optional ? el('span', {class: 'optional', text: 'optional'}) : null),
      el('td', {}, renderValue(fieldValue, field.type, depth + 1))));
  }
  if (depth === 0) {
    return table;
  }
  // A folded record is named by the first of these fields it has.
  const label = ['name', 'service_name', 'id', 'technical_mri'].map((f) => value[f]).find((v) => typeof v === 'string' && v);
  return el('details', {}, el('summary', {text: typeName + (label ? ': ' + label : '')}), table);
}

function resultView(result, operation) {
  const box = el('div', {class: 'result', id: 'result-' + operation.name});
  const took = result.duration_ms !== undefined ? ' in ' + result.duration_ms.toFixed(1) + ' ms' : '';
  if (result.status !== 0 && result.status !== 5) {
    box.append(el('p', {class: 'error', 'data-status': result.status,
                        text: 'exit status ' + result.status + took + ': ' + result.error}));
    return box;
  }
  const output = result.output;
  const count = Array.isArray(output) ? output.length : null;
  box.setAttribute('data-status', result.status);
  if (count !== null) {
    box.setAttribute('data-count', count);
  }
  box.append(el('p', {class: result.status === 0 ? 'ok' : 'muted',
    text: (result.status === 5 ? 'matched nothing (the default ' + operation.result + ')' : 'answered') +
          took + (count !== null ? ': ' + count + ' entries' : '')}));
  box.append(renderValue(output, operation.result));
  box.append(el('details', {}, el('summary', {text: 'JSON'}),
                el('pre', {text: JSON.stringify(output, null, 2)})));
  return box;
}

// ---- Tree and items ------------------------------------------------------------------------------

function enumerators(typeName) {
  const type = typeOf(typeName);
  if (!type) return [];
  if (type.kind === 'valueset') return enumerators(type.element);
  return (type.enumerators || []).map((e) => e.name);
}

function treeOperation() {
  return state.operations.get('getTreePart');
}

async function loadTree(scope) {
  const operation = treeOperation();
  const mask = enumerators(operation.parameters[1].type).join(',');
  const result = await call(operation.name, ['', mask, scope]);
  if (result.status !== 0) {
    throw new Error(result.error || 'getTreePart failed with status ' + result.status);
  }
  // Parents by technical MRI; each node's service MRI is its parent's and its own step.
  const nodes = result.output.map((node) => ({...node, children: []}));
  const byMri = new Map();
  const roots = [];
  for (const node of nodes) {
    const steps = node.technical_mri.split('.');
    let parent = null;
    for (let n = steps.length - 1; n > 0 && !parent; --n) {
      parent = byMri.get(steps.slice(0, n).join('.')) || null;
    }
    node.service_mri = parent ? parent.service_mri + '.' + node.service_mri_part : node.service_mri_part;
    node.parent = parent;
    (parent ? parent.children : roots).push(node);
    byMri.set(node.technical_mri, node);
  }
  state.tree = {nodes, roots, byMri, scope};
  return state.tree;
}

function nodeLink(node) {
  return '#/item?mri=' + encodeURIComponent(node.technical_mri) + '&scope=' +
         encodeURIComponent(state.tree.scope);
}

function renderTreeNodes(nodes, open) {
  const list = el('ul', {class: 'tree'});
  for (const node of nodes) {
    const children = node.children.length ? renderTreeNodes(node.children, false) : null;
    if (children && !open) children.hidden = true;
    const toggle = el('button', {class: 'toggle', type: 'button', 'data-mri': node.technical_mri,
      'aria-label': 'expand', text: children ? (open ? '▾' : '▸') : '·'});
    if (children) {
      toggle.addEventListener('click', () => {
        children.hidden = !children.hidden;
        toggle.textContent = children.hidden ? '▸' : '▾';
      });
    }
    list.append(el('li', {'data-mri': node.technical_mri},
      toggle,
      el('a', {href: nodeLink(node), class: 'node', 'data-mri': node.technical_mri, text: node.service_name || node.id}),
      el('span', {class: 'node-type', text: node.node_type.replace(/^SPECDBTYPE_/, '').toLowerCase()}),
      el('span', {class: 'mri', text: node.service_mri + ' / ' + node.technical_mri}),
      children));
  }
  return list;
}

function scopeSelect(current, onChange) {
  const select = el('select', {id: 'scope', onchange: () => onChange(select.value)});
  for (const name of enumerators(treeOperation().parameters[2].type)) {
    select.append(el('option', {value: name, selected: name === current, text: name}));
  }
  return select;
}

async function pageTree(params) {
  const scope = params.get('scope') || state.treeScope || enumerators(treeOperation().parameters[2].type).slice(-1)[0];
  state.treeScope = scope;
  const search = el('input', {type: 'text', id: 'search', placeholder: 'MRI or name'});
  const holder = el('div', {id: 'tree'}, el('p', {class: 'muted', text: 'Loading the tree…'}));
  show(el('h2', {text: 'Item tree'}),
       el('div', {class: 'toolbar'}, el('label', {}, 'Scope ', scopeSelect(scope, (s) => { location.hash = '#/tree?scope=' + s; })),
          search),
       el('div', {class: 'panel'}, holder));
  let tree;
  try {
    tree = await loadTree(scope);
  } catch (error) {
    holder.replaceChildren(el('p', {class: 'error', text: error.message}));
    return;
  }
  const draw = () => {
    const wanted = search.value.trim().toLowerCase();
    if (!wanted) {
      holder.replaceChildren(tree.roots.length ? renderTreeNodes(tree.roots, true)
                                               : el('p', {class: 'muted', text: 'No items in this scope.'}));
      return;
    }
    const found = tree.nodes.filter((node) =>
      [node.technical_mri, node.service_mri, node.id, node.service_name]
        .some((text) => String(text).toLowerCase().includes(wanted)));
    const list = el('ul', {class: 'tree', id: 'search-results'});
    for (const node of found) {
      list.append(el('li', {}, el('a', {href: nodeLink(node), class: 'node', text: node.service_name || node.id}),
                     el('span', {class: 'mri', text: node.service_mri + ' / ' + node.technical_mri})));
    }
    holder.replaceChildren(found.length ? list : el('p', {class: 'muted', text: 'Nothing matches.'}));
  };
  search.addEventListener('input', draw);
  draw();
}

const kTestTypes = /_TEST$/;
const kCounterTypes = /(PARAMETER|COUNTER)$/;

async function pageItem(params) {
  const mri = params.get('mri');
  const scope = params.get('scope') || state.treeScope;
  let tree = state.tree;
  if (!tree || tree.scope !== scope) {
    tree = await loadTree(scope);
  }
  const node = tree.byMri.get(mri);
  if (!node) {
    show(el('p', {class: 'error', text: 'No item ' + mri + ' in scope ' + scope}));
    return;
  }
  const path = [];
  for (let at = node; at; at = at.parent) path.unshift(at);
  const crumbs = el('p', {class: 'muted'}, el('a', {href: '#/tree?scope=' + scope, text: 'Tree'}),
    ...path.map((at) => [' › ', el('a', {href: nodeLink(at), text: at.service_name || at.id})]));
  const body = el('div', {id: 'item'});
  show(crumbs, el('h2', {text: (node.service_name || node.id) + ' '},
                  el('span', {class: 'mri', text: node.service_mri + ' / ' + node.technical_mri})), body);
  let operation;
  if (kTestTypes.test(node.node_type)) {
    operation = state.operations.get('getTest');
  } else if (kCounterTypes.test(node.node_type)) {
    operation = state.operations.get('getEiItemByTechMri');
  }
  if (operation) {
    const result = await call(operation.name, [node.technical_mri, node.service_mri]);
    body.append(el('h3', {text: operation.result + ' (' + operation.name + ')'}),
                el('div', {class: 'panel', id: 'item-fields'}, resultView(result, operation)));
  } else {
    const operationOfNode = state.operations.get('getTreePart');
    body.append(el('h3', {text: 'SpecdbResult'}),
                el('div', {class: 'panel', id: 'item-fields'}, renderValue(node, operationOfNode.result.replace(/List$/, ''))));
  }
  // What belongs to the same resource: its tests and items, and its errors.
  const resource = node.node_type === 'SPECDBTYPE_RESOURCE' ? node : node.parent;
  if (resource) {
    const related = resource.children.filter((child) => child !== node);
    if (related.length) {
      const list = el('ul');
      for (const child of related) {
        list.append(el('li', {}, el('a', {href: nodeLink(child), text: child.service_name || child.id}),
                       el('span', {class: 'node-type', text: child.node_type.replace(/^SPECDBTYPE_/, '').toLowerCase()})));
      }
      body.append(el('h3', {text: 'Tests and items of ' + (resource.service_name || resource.id)}), list);
    }
    const errors = await call('getErrors', []);
    if (errors.status === 0) {
      const own = errors.output.filter((error) => error.resource_type === resource.id);
      const list = el('ul', {id: 'item-errors'});
      for (const error of own) {
        list.append(el('li', {}, el('details', {}, el('summary', {text: error.name + ' (' + error.id + ')'}),
                                    renderValue(error, 'Error'))));
      }
      body.append(el('h3', {text: 'Errors of ' + (resource.service_name || resource.id)}),
                  own.length ? list : el('p', {class: 'muted', text: 'None.'}));
    }
  }
}

// ---- Operations as forms ---------------------------------------------------------------------

// The input of one parameter, and how its text for `specdbi call` is read.
function parameterInput(parameter, id) {
  const type = typeOf(parameter.type);
  const kind = type ? type.kind : 'primitive';
  if (kind === 'enum') {
    const select = el('select', {id, name: parameter.name});
    for (const name of enumerators(parameter.type)) select.append(el('option', {value: name, text: name}));
    return {node: select, text: () => select.value};
  }
  if (kind === 'valueset' && typeOf(type.element) && typeOf(type.element).kind === 'enum') {
    const box = el('div', {class: 'checks', id});
    for (const name of enumerators(type.element)) {
      box.append(el('label', {}, el('input', {type: 'checkbox', value: name, name: parameter.name}), ' ' + name));
    }
    return {node: box, text: () => [...box.querySelectorAll('input:checked')].map((c) => c.value).join(',')};
  }
  if (parameter.type === 'bool') {
    const select = el('select', {id, name: parameter.name}, el('option', {value: 'false', text: 'false'}),
                      el('option', {value: 'true', text: 'true'}));
    return {node: select, text: () => select.value};
  }
  if (kind === 'record' || kind === 'list' || kind === 'valueset') {
    const area = el('textarea', {id, name: parameter.name, placeholder: 'JSON form of ' + parameter.type});
    return {node: area, text: () => area.value};
  }
  // int32 as text: `specdbi call` says what is wrong with one that is not.
  const input = el('input', {type: 'text', id, name: parameter.name, inputmode: parameter.type === 'int32' ? 'numeric' : null});
  return {node: input, text: () => input.value};
}

function operationForm(operation) {
  const output = el('div', {class: 'answer'});
  const inputs = [];
  const form = el('form', {class: 'operation panel', id: 'form-' + operation.name});
  form.append(el('h3', {text: operation.interface + '.' + operation.name}),
              el('p', {class: 'muted', text: '→ ' + operation.result}));
  for (const parameter of operation.parameters) {
    const id = 'arg-' + operation.name + '-' + parameter.name;
    const input = parameterInput(parameter, id);
    inputs.push(input);
    form.append(el('label', {for: id}, parameter.name + ' ', el('span', {class: 'type', text: parameter.type})), input.node);
  }
  if (!operation.callable) {
    form.append(el('p', {class: 'muted', text: 'Hands out a session, which the console takes itself.'}));
    return form;
  }
  const submit = el('button', {type: 'submit', text: 'Call'});
  form.append(el('p', {}, submit), output);
  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    submit.disabled = true;
    output.replaceChildren(el('p', {class: 'muted', text: 'Calling…'}));
    try {
      const result = await call(operation.name, inputs.map((input) => input.text()));
      output.replaceChildren(resultView(result, operation));
    } catch (error) {
      output.replaceChildren(el('p', {class: 'error', text: error.message}));
    } finally {
      submit.disabled = false;
    }
  });
  return form;
}

function pageOperations(params) {
  const chosen = params.get('name');
  const list = el('ul', {id: 'operation-list'});
  for (const operation of state.catalogue.operations) {
    list.append(el('li', {}, el('a', {href: '#/operations?name=' + operation.name, text: operation.name})));
  }
  const operation = chosen && state.operations.get(chosen);
  show(el('h2', {text: 'Operations'}),
       el('div', {class: 'columns'}, el('div', {class: 'panel'}, list),
          operation ? operationForm(operation) : el('p', {class: 'muted', text: 'Choose an operation.'})));
}

// ---- Live calls and pictures -----------------------------------------------------------------

// The server's buckets with calls, as `stats` tells them ({bucket, from_us,
// to_us, calls}): bars from the fastest to the slowest, by the buckets'
// order, the empty ones between them included as gaps.
function histogramChart(latency, missing) {
  const width = 400;
  const height = 170;
  const chart = svg('svg', {class: 'chart', id: 'histogram', viewBox: `0 0 ${width} ${height}`, preserveAspectRatio: 'none'});
  if (!latency.length) {
    chart.append(svg('text', {x: 10, y: 20, text: missing || 'no calls yet'}));
    return chart;
  }
  const first = latency[0].bucket - 1;
  const last = latency[latency.length - 1].bucket + 1;
  const max = Math.max(...latency.map((b) => b.calls));
  const left = 34;
  const bottom = height - 22;
  const step = (width - left - 6) / (last - first + 1);
  for (const b of latency) {
    // On a logarithmic scale, so that a few slow calls beside many fast ones show.
    const h = Math.max(1, (Math.log1p(b.calls) / Math.log1p(max)) * (bottom - 10));
    const bar = svg('rect', {class: 'bar', x: left + (b.bucket - first) * step + 0.5, y: bottom - h,
                             width: Math.max(1, step - 1), height: h, 'data-bucket': b.bucket, 'data-calls': b.calls});
    bar.append(svg('title', {text: microseconds(b.from_us) + ' – ' + microseconds(b.to_us) + ': ' + b.calls + ' calls'}));
    chart.append(bar);
  }
  chart.append(svg('line', {class: 'axis', x1: left, y1: bottom, x2: width, y2: bottom}),
               svg('text', {x: left, y: height - 8, text: '≥ ' + microseconds(latency[0].from_us)}),
               svg('text', {x: width - 70, y: height - 8, text: '≤ ' + microseconds(latency[latency.length - 1].to_us)}),
               svg('text', {x: 2, y: 14, text: String(max)}),
               svg('text', {x: 2, y: bottom, text: '0'}));
  return chart;
}

function lineChart(id, seconds, series) {
  const width = 400;
  const height = 170;
  const chart = svg('svg', {class: 'chart', id, viewBox: `0 0 ${width} ${height}`, preserveAspectRatio: 'none'});
  if (seconds.length < 1) {
    chart.append(svg('text', {x: 10, y: 20, text: 'no calls yet'}));
    return chart;
  }
  const left = 40;
  const bottom = height - 22;
  const first = seconds[0].second;
  const last = Math.max(seconds[seconds.length - 1].second, first + 1);
  const max = Math.max(1, ...series.flatMap((s) => seconds.map((p) => p[s.key])));
  const x = (second) => left + ((second - first) / (last - first)) * (width - left - 6);
  const y = (value) => bottom - (value / max) * (bottom - 10);
  for (const s of series) {
    const points = seconds.map((p) => `${x(p.second).toFixed(1)},${y(p[s.key]).toFixed(1)}`).join(' ');
    chart.append(svg('polyline', {class: s.className, points}));
    if (seconds.length < 60) {
      for (const p of seconds) {
        chart.append(svg('circle', {class: s.className, cx: x(p.second), cy: y(p[s.key]), r: 2}));
      }
    }
  }
  chart.append(svg('line', {class: 'axis', x1: left, y1: bottom, x2: width, y2: bottom}),
               svg('text', {x: 2, y: 14, text: series[0].format(max)}),
               svg('text', {x: 2, y: bottom, text: '0'}),
               svg('text', {x: left, y: height - 8, text: clock(first * 1000).slice(0, 8)}),
               svg('text', {x: width - 50, y: height - 8, text: clock(last * 1000).slice(0, 8)}));
  return chart;
}

// `figures`: the console's per-second lines of the calls it saw; `stats`:
// the server's statistics, whose buckets count every call since it started.
function drawPictures(live, figures, stats) {
  const served = new Map();
  if (stats.status === 0 && stats.output) {
    for (const op of stats.output.operations) {
      if (!op.runtime) served.set(op.operation, op);
    }
  }
  const names = [...new Set([...served.keys(), ...Object.keys(figures.operations)])];
  const select = live.pictureSelect;
  for (const name of names) {
    if (![...select.options].some((o) => o.value === name)) select.append(el('option', {value: name, text: name}));
  }
  if (!select.value && names.length) select.value = names[0];
  const op = figures.operations[select.value];
  const server = served.get(select.value);
  live.pictureTitle.textContent = select.value
    ? `${select.value}: ${server ? server.count : 0} calls since the server started, ${op ? op.count : 0} seen by the console`
    : 'No calls yet';
  const seconds = op ? op.seconds : [];
  const missing = stats.status !== 0 ? stats.error
    : server && server.count && !(server.latency || []).length ? 'the server does not tell its buckets (an earlier version)'
    : null;
  live.pictures.replaceChildren(
    el('div', {}, el('h3', {text: 'Latency of all calls served (log scale)'}),
       histogramChart(server ? server.latency || [] : [], missing)),
    el('div', {}, el('h3', {}, 'Latency per second: ', el('span', {class: 'legend-p50', text: 'p50'}), ', ',
                     el('span', {class: 'legend-p99', text: 'p99'})),
       lineChart('latency-line', seconds, [{key: 'p99_us', className: 'p99', format: microseconds},
                                           {key: 'p50_us', className: 'p50', format: microseconds}])),
    el('div', {}, el('h3', {}, el('span', {class: 'legend-rate', text: 'Calls per second'})),
       lineChart('rate-line', seconds, [{key: 'calls', className: 'rate', format: (v) => v + '/s'}])));
  live.monitorState.textContent = 'monitor: ' + figures.monitor;
}

function liveRow(event) {
  const failed = event.outcome !== 'answered';
  return el('tr', {class: failed ? 'failed' : null, 'data-operation': event.operation},
    el('td', {text: clock(event.time_ms)}),
    el('td', {text: event.client || event.peer}),
    el('td', {text: event.operation}),
    el('td', {text: (event.arguments || []).map((a) => typeof a === 'string' ? JSON.stringify(a) : JSON.stringify(a)).join(', ')}),
    el('td', {text: event.summary}),
    el('td', {class: 'num', text: microseconds(event.duration_us)}),
    el('td', {text: event.outcome}));
}

function gapRow(calls) {
  return el('tr', {class: 'gap'}, el('td', {colspan: 7, text: '… ' + calls.toLocaleString('en') + ' calls not shown'}));
}

function pageLive() {
  const body = el('tbody', {id: 'live-body'});
  const operation = el('select', {id: 'filter-operation'}, el('option', {value: '', text: 'every operation'}));
  for (const op of state.catalogue.operations) operation.append(el('option', {value: op.name, text: op.name}));
  const client = el('input', {type: 'text', id: 'filter-client', placeholder: 'client'});
  const outcome = el('select', {id: 'filter-outcome'}, el('option', {value: '', text: 'every outcome'}),
                      el('option', {value: 'answered', text: 'answered'}),
                      el('option', {value: 'failed', text: 'not answered'}));
  const pause = el('button', {type: 'button', id: 'pause', class: 'plain', text: 'Pause'});
  const shownCount = el('span', {class: 'muted', id: 'live-count'});
  const live = {
    body, paused: false, held: 0, rows: 0, source: null, timer: null,
    pictureSelect: el('select', {id: 'picture-operation'}),
    pictureTitle: el('span', {class: 'muted', id: 'picture-title'}),
    pictures: el('div', {class: 'pictures', id: 'pictures'}),
    monitorState: el('span', {class: 'muted', id: 'monitor-state'}),
  };
  const wanted = (event) =>
    (!operation.value || event.operation === operation.value) &&
    (!client.value || (event.client || '').includes(client.value)) &&
    (!outcome.value || (outcome.value === 'answered') === (event.outcome === 'answered'));
  const addRow = (row) => {
    body.prepend(row);
    while (body.rows.length > kLiveRows) body.lastElementChild.remove();
    shownCount.textContent = body.rows.length + ' rows (at most ' + kLiveRows + ')';
  };
  const notShown = (calls) => {
    if (live.paused) {
      live.held += calls;
      return;
    }
    addRow(gapRow(calls));
  };
  pause.addEventListener('click', () => {
    live.paused = !live.paused;
    pause.textContent = live.paused ? 'Resume' : 'Pause';
    if (!live.paused && live.held) {
      addRow(gapRow(live.held));
      live.held = 0;
    }
  });
  show(el('h2', {text: 'Live calls'}),
       el('div', {class: 'toolbar'}, operation, client, outcome, pause, shownCount, live.monitorState),
       el('div', {class: 'toolbar'}, el('label', {}, 'Pictures of ', live.pictureSelect), live.pictureTitle),
       live.pictures,
       el('div', {class: 'panel'}, el('table', {id: 'live-table'},
          el('thead', {}, el('tr', {}, ...['time', 'client', 'operation', 'arguments', 'result', 'duration', 'outcome']
                                         .map((h) => el('th', {text: h})))), body)));
  const source = new EventSource('/api/live');
  source.onmessage = (message) => {
    let event;
    try {
      event = JSON.parse(message.data);
    } catch (error) {
      return;
    }
    if (event.event === 'missed') {
      notShown(event.calls);
      return;
    }
    if (event.event !== 'call' || !wanted(event)) return;
    if (live.paused) {
      live.held += 1;
      return;
    }
    addRow(liveRow(event));
  };
  source.addEventListener('skipped', (message) => notShown(JSON.parse(message.data).calls));
  source.onerror = () => setStatus('live stream interrupted; reconnecting', true);
  source.onopen = () => setStatus('');
  live.source = source;
  const refresh = async () => {
    // One refresh at a time: a slow answer is not asked for again meanwhile.
    if (live.refreshing) return;
    live.refreshing = true;
    try {
      const [figures, stats] = await Promise.all([getJson('/api/figures'), getJson('/api/stats')]);
      if (state.live === live) drawPictures(live, figures, stats);
    } catch (error) {
      live.monitorState.textContent = error.message;
    } finally {
      live.refreshing = false;
    }
  };
  live.pictureSelect.addEventListener('change', refresh);
  live.timer = setInterval(refresh, 1000);
  refresh();
  state.live = live;
}

function stopLive() {
  if (state.live) {
    state.live.source.close();
    clearInterval(state.live.timer);
    state.live = null;
  }
}

// ---- Servers and connections -----------------------------------------------------------------

function table(id, columns, rows) {
  return el('table', {id}, el('thead', {}, el('tr', {}, columns.map((c) => el('th', {class: c.num ? 'num' : null, text: c.title})))),
    el('tbody', {}, rows.map((row) => el('tr', {}, columns.map((c) => el('td', {class: c.num ? 'num' : null, text: c.value(row)}))))));
}

async function pageServers() {
  const holder = el('div', {}, el('p', {class: 'muted', text: 'Asking…'}));
  show(el('h2', {text: 'Servers and connections'}), holder);
  const [servers, stats] = await Promise.all([getJson('/api/servers'), getJson('/api/stats')]);
  const parts = [el('h3', {text: 'Published servers'})];
  if (servers.status === 0 && servers.output) {
    parts.push(table('servers-table', [
      {title: 'name', value: (s) => s.name}, {title: 'state', value: (s) => s.state},
      {title: 'version', value: (s) => s.version || ''}, {title: 'pid', value: (s) => s.pid ?? ''},
      {title: 'checksum', value: (s) => s.checksum_matches === undefined ? '' : (s.checksum_matches ? 'matches' : 'differs')},
      {title: 'TLS', value: (s) => s.tls || ''}, {title: 'since', value: (s) => s.since || ''},
      {title: 'connections', num: true, value: (s) => s.connections ?? ''},
      {title: 'details', value: (s) => s.details || ''}], servers.output));
  } else {
    parts.push(el('p', {class: 'error', text: servers.error}));
  }
  parts.push(el('h3', {text: 'Operations of the server'}));
  if (stats.status === 0 && stats.output) {
    const s = stats.output;
    parts.push(el('p', {class: 'muted', text: `since ${s.since}: ${s.connections_now} connections now, ${s.connections_total} in total` +
                                         (s.watchers !== undefined ? `, ${s.watchers} watchers` : '')}));
    parts.push(table('stats-table', [
      {title: 'operation', value: (o) => o.operation}, {title: 'calls', num: true, value: (o) => o.count},
      {title: 'failures', num: true, value: (o) => o.failures}, {title: 'p50', num: true, value: (o) => microseconds(o.p50_us)},
      {title: 'p99', num: true, value: (o) => microseconds(o.p99_us)}, {title: 'max', num: true, value: (o) => microseconds(o.max_us)},
      {title: 'bytes in', num: true, value: (o) => o.bytes_in}, {title: 'bytes out', num: true, value: (o) => o.bytes_out}], s.operations));
    parts.push(el('h3', {text: 'Open connections'}));
    parts.push(table('connections-table', [
      {title: 'connection', num: true, value: (c) => c.connection}, {title: 'peer', value: (c) => c.peer},
      {title: 'client', value: (c) => c.client}, {title: 'since', value: (c) => c.since},
      {title: 'calls', num: true, value: (c) => c.calls}, {title: 'in flight', num: true, value: (c) => c.in_flight}], s.open_connections));
  } else {
    parts.push(el('p', {class: 'error', text: stats.error}));
  }
  holder.replaceChildren(...parts);
}

// ---- Pages -----------------------------------------------------------------------------------

const pages = {tree: pageTree, item: pageItem, operations: pageOperations, live: pageLive, servers: pageServers};

async function route() {
  stopLive();
  const hash = location.hash.replace(/^#\/?/, '') || 'tree';
  const [name, query] = hash.split('?');
  const page = pages[name] || pageTree;
  for (const link of document.querySelectorAll('header nav a')) {
    link.classList.toggle('active', link.id === 'nav-' + (name === 'item' ? 'tree' : name));
  }
  try {
    await page(new URLSearchParams(query || ''));
  } catch (error) {
    show(el('p', {class: 'error', text: error.message}));
  }
}

async function start() {
  try {
    state.catalogue = await getJson('/api/catalogue');
  } catch (error) {
    show(el('p', {class: 'error', text: 'The catalogue could not be read: ' + error.message}));
    return;
  }
  for (const type of state.catalogue.types) state.types.set(type.name, type);
  for (const operation of state.catalogue.operations) state.operations.set(operation.name, operation);
  window.addEventListener('hashchange', route);
  await route();
  document.body.setAttribute('data-ready', 'true');
}

start();
