#!/usr/bin/python3
"""A first run of the updater driven only through the accessibility bus (AT-SPI), as a screen
reader or voice control does it: accessible actions and the editable-text interface, never a
key or a mouse event. The tree is read the way a screen reader reads it: once when a window
appears, then kept up to date from the events alone; names, roles, states and descriptions
come from libatspi's cache, which the events keep current.

What driving AT-SPI headless takes (measured on Debian 12, Qt 6.4, at-spi2-core 2.46):
- Debian's interpreter: pyatspi and gir1.2-atspi-2.0 are Debian packages, so /usr/bin/python3
  (a python3 found first in PATH, such as pyenv's, does not see them).
- The bus: at-spi-bus-launcher --launch-immediately, inside the test's dbus-run-session once
  Xvfb is up; the program with QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1, or Qt publishes nothing.
- Listeners first, program second: Qt asks the registry at start which events anyone listens
  to and sends only those; a listener registered later reaches it asynchronously, and events
  sent meanwhile are lost. So this driver registers, says "ready", and only then is the
  program started.
- Qt sends "children-changed:remove" only to clients that also listen to state changes, and
  value changes only to those that name "object:property-change:accessible-value" itself
  ("object:property-change" is not enough): listen to each.
- libatspi caches names, roles, descriptions and states only while its main loop runs
  (pyatspi.Registry.start()), and updates them from the events. It never caches a Qt
  application's children (Qt's Cache.GetItems is empty): a client that keeps the tree, as
  screen readers do, keeps it itself from "children-changed" -- which is what this driver does.
  Qt's "children-changed:add" carries the parent's child count, not the child's index: the
  index is asked of the child.
- Actions are found by name ("Press" for buttons, "Toggle" for check boxes and radio buttons),
  not by index. doAction is a blocking call served by the program's UI thread, which is itself
  blocked during the school connection: nothing is asked of the program in that time.
- Texts are set with EditableText.setTextContents.

usage: screen_reader_driver.py --pid-file F --ready F --devserver URL --ca CA
Exit status 0 when every step and every table passed; the failure is printed otherwise.
"""
import argparse
import json
import os
import ssl
import sys
import time
import urllib.request

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402
import pyatspi  # noqa: E402

STEP_SECONDS = 20      # the longest wait for one thing to appear on the bus
TOTAL_SECONDS = 150    # the whole run

NO_SCHOOL = ("Votre compte n'est lié à aucun établissements.\n"
             "Vous pouvez créer ou rejoindre un établissement sur le site web "
             "(https://www.talvio.example) sur votre espace client.")
OUTDATED = ("Vous possédez une version trop ancienne du logiciel.\n"
            "Veuillez le retélécharger depuis le site web (https://www.talvio.example).")
WELCOME = ("Bienvenue sur Talvio ! Pour accéder au logiciel, merci de renseigner vos "
           "identifiants.")

# The states a table speaks of; any other state is not compared.
STATES = {
    pyatspi.STATE_SHOWING: "showing",
    pyatspi.STATE_ENABLED: "enabled",
    pyatspi.STATE_FOCUSABLE: "focusable",
    pyatspi.STATE_CHECKED: "checked",
    pyatspi.STATE_EDITABLE: "editable",
}

# One table per window: every object of the window but the plain containers (fillers), in
# reading order, with its role, its name and the states above that it has.
S, E, F, C, ED = "showing", "enabled", "focusable", "checked", "editable"


def row(role, name, *states):
    return (role, name, frozenset(states))


LOGIN = [
    row("dialog", "Talvio - Connectez-vous à votre compte", S, E),
    row("image", "Talvio", S, E),
    row("label", "Bienvenue", S, E),
    row("label", WELCOME, S, E),
    row("label", "Identifiant / Email :", S, E),
    row("notification", "", E),
    row("text", "Identifiant / Email", S, E, F, ED),
    row("label", "Mot de passe :", S, E),
    row("password text", "Mot de passe", S, E, F, ED),
    row("label", "Mot de passe oublié ? ", S, E),
    row("push button", "Mot de passe oublié ? Cliquez ici", S, E, F),
    row("push button", "Aide", S, E, F),
    row("push button", "Créer un compte", S, E, F),
    row("push button", "Valider", S, E, F),
    row("notification", "", E),
    row("push button", "Paramètres", S, E, F),
    row("label", "Retrouvez-nous sur notre site :", S, E),
    row("push button", "https://www.talvio.example", S, E, F),
]

SETTINGS = [
    row("frame", "Talvio - Paramètres", S, E),
    row("check box", "Enregistrer les identifiants de connexion", S, E, F, C),
    row("label", "Proxy", S, E),
    row("panel", "Proxy", S, E),
    row("radio button", "Automatique", S, E, F, C),
    row("radio button", "Manuelle", S, E, F),
    row("radio button", "Aucun", S, E, F),
    row("push button", "Valider", S, E, F),
]

SETTINGS_NONE = [
    row("frame", "Talvio - Paramètres", S, E),
    row("check box", "Enregistrer les identifiants de connexion", S, E, F, C),
    row("label", "Proxy", S, E),
    row("panel", "Proxy", S, E),
    row("radio button", "Automatique", S, E, F),
    row("radio button", "Manuelle", S, E, F),
    row("radio button", "Aucun", S, E, F, C),
    row("push button", "Valider", S, E, F),
]

SETTINGS_MANUAL = [
    row("frame", "Talvio - Paramètres", S, E),
    row("check box", "Enregistrer les identifiants de connexion", S, E, F, C),
    row("label", "Proxy", S, E),
    row("panel", "Proxy", S, E),
    row("radio button", "Automatique", S, E, F),
    row("radio button", "Manuelle", S, E, F, C),
    row("radio button", "Aucun", S, E, F),
    row("panel", "Réglages du proxy manuel", S, E),
    row("label", "Nom d'hôte :", S, E),
    row("text", "Nom d'hôte", S, E, F, ED),
    row("check box", "Nécessite une authentification", S, E, F),
    row("label", "Nom d'utilisateur :", S, E),
    row("text", "Nom d'utilisateur", S, F, ED),
    row("label", "Mot de passe :", S, E),
    row("password text", "Mot de passe", S, F, ED),
    row("check box", "Enregistrer les identifiants du proxy", S, E, F, C),
    row("push button", "Valider", S, E, F),
    # Its appearance, announced.
    row("notification", "Réglages du proxy manuel", S, E),
]

MESSAGE = [
    row("dialog", "Talvio - Message", S, E),
    row("label", OUTDATED, S, E),
    row("push button", "Paramètres", S, E, F),
]

SCHOOLS = [
    row("dialog", "Talvio - Choix de l'établissement", S, E),
    row("label", "Connecté en tant que Martin Ana", S, E),
    row("label", "Martin Ana", S, E),
    row("push button", "Ce n'est pas moi", S, E, F),
    row("label", "A quel établissement\nsouhaitez-vous accéder ?", S, E),
    row("push button", "Lycée Victor Hugo", S, E, F),
    row("push button", "Collège Jean Moulin", S, E, F),
    row("push button", "Ensemble scolaire Lycée professionnel Marie Curie", S, E, F),
    row("push button", "Ensemble scolaire École élémentaire Les Tilleuls", S, E, F),
    row("scroll bar", "", S, E),
]

DOWNLOADING_HEAD = [
    row("frame", None, S, E),
    row("label", None, S, E),
    row("label", "Veuillez patienter pendant que nous mettons à jour Talvio.", S, E),
    row("progress bar", "Progression de la mise à jour", S, E, F),
    row("label", None, S, E),
    row("label", "Talvio démarrera dès la fin de la mise à jour.", S, E),
]


class Failure(Exception):
    pass


def role_of(node):
    return Atspi.role_get_name(node.getRole())


def states_of(node):
    got = node.getState()
    return frozenset(name for state, name in STATES.items() if got.contains(state))


class Tree:
    """The application's tree as the events told it: read once when a part appears."""

    def __init__(self, app):
        self.app = app
        self.kids = {}
        self.read(app)

    def read(self, node):
        kids = []
        for i in range(node.childCount):
            child = node.getChildAtIndex(i)
            if child is not None:
                kids.append(child)
                self.read(child)
        self.kids[node] = kids

    def forget(self, node):
        for child in self.kids.pop(node, []):
            self.forget(child)

    def children_changed(self, event):
        parent, child = event.source, event.any_data
        if parent not in self.kids or child is None:
            return
        kids = self.kids[parent]
        if event.type.endswith(":add"):
            if child in kids:
                return
            index = child.getIndexInParent()
            kids.insert(index if 0 <= index <= len(kids) else len(kids), child)
            self.read(child)
        elif child in kids:
            kids.remove(child)
            self.forget(child)

    def walk(self, node=None):
        node = self.app if node is None else node
        yield node
        for child in self.kids.get(node, []):
            yield from self.walk(child)

    def windows(self):
        return list(self.kids.get(self.app, []))


class Driver:
    def __init__(self, args):
        self.args = args
        self.tree = None
        self.events = []
        self.steps = self.scenario()
        self.waiting = None  # (condition, what, deadline)
        self.started = time.monotonic()
        self.failure = None
        self.values = []  # the progress bar's values, read at each of its value events
        self.mismatch = None  # how the last table compared
        self.done = False

    # --- plumbing -------------------------------------------------------------------------

    def on_event(self, event):
        try:
            self.events.append((event.type, event.source, event.detail1))
            if self.args.verbose:
                other = event.any_data if isinstance(event.any_data, Atspi.Accessible) else None
                self.log(f"event {event.type} {event.detail1} on {describe(event.source)}"
                         + (f": {describe(other)}" if other is not None else ""))
            if self.tree is not None and event.type.startswith("object:children-changed"):
                self.tree.children_changed(event)
            if event.type == "object:property-change:accessible-value":
                if role_of(event.source) == "progress bar":
                    self.read_value(event.source)
            self.advance()
        except Exception as e:  # a failure inside a callback must end the run
            self.stop(e)

    def tick(self):
        try:
            if time.monotonic() - self.started > TOTAL_SECONDS:
                raise Failure(f"the run took more than {TOTAL_SECONDS} s")
            if self.tree is None:
                self.find_application()
            self.advance()
        except Exception as e:
            self.stop(e)
            return False
        return not self.done

    def read_value(self, bar):
        # The value is read when the event is handled, not when it was sent: on a busy machine
        # it may be the next phase's, whose percentage starts again from 0. A value counts as
        # the download's when the step text, read as it is now before and after it, is the
        # download's both times.
        kids = self.tree.kids.get(bar.get_parent(), []) if self.tree is not None else []
        step = next((n for n in kids
                     if role_of(n) == "label" and n.name.startswith("Etape ")), None)

        def step_now():
            if step is None:
                return ""
            step.clear_cache()
            return step.name

        before = step_now()
        v = bar.queryValue()
        after = step_now()
        downloading = all(t.startswith("Etape 2/3 - ") for t in (before, after))
        self.values.append((v.currentValue, v.minimumValue, v.maximumValue, downloading))

    def find_application(self):
        if not os.path.exists(self.args.pid_file):
            return
        with open(self.args.pid_file) as f:
            text = f.read().strip()
        if not text:
            return
        desktop = pyatspi.Registry.getDesktop(0)
        for app in desktop:
            if app is not None and app.get_process_id() == int(text):
                self.tree = Tree(app)
                self.log(f"application found: {app.name}")

    def advance(self):
        """Runs the scenario until it waits for something that has not happened yet."""
        while not self.done:
            if self.waiting is not None:
                condition, what, deadline = self.waiting
                if self.tree is None or not condition():
                    if time.monotonic() > deadline:
                        raise Failure(f"not seen on the bus within {STEP_SECONDS} s: {what}\n"
                                      + (self.mismatch or
                                         f"the tree as told:\n{self.describe()}"))
                    return
                self.waiting = None
            try:
                self.waiting = next(self.steps)
            except StopIteration:
                self.log("every step passed")
                self.stop(None)
                return

    def stop(self, error):
        if not self.done:
            self.done = True
            self.failure = error
            pyatspi.Registry.stop()

    def until(self, condition, what, seconds=STEP_SECONDS):
        return (condition, what, time.monotonic() + seconds)

    def log(self, text):
        print(f"[{time.monotonic() - self.started:6.2f}] {text}", flush=True)

    # --- reading the tree -------------------------------------------------------------------

    def window(self, title_start):
        for w in self.tree.windows():
            if w.name.startswith(title_start) and role_of(w) in ("frame", "dialog"):
                return w
        return None

    def find(self, root, role, name):
        for node in self.tree.walk(root):
            if role_of(node) == role and node.name == name:
                return node
        return None

    def outline(self, root):
        return [(role_of(n), n.name, states_of(n)) for n in self.tree.walk(root)
                if role_of(n) not in ("filler", "viewport")]

    def table(self, window, table, what, head_only=False):
        """Waits until the window reads as the table says (the events of one change arrive one
        by one); a name None is not compared; head_only compares the first rows only."""
        def matches():
            got = self.outline(window)
            want = [(r, got[i][1] if n is None and i < len(got) else n, s)
                    for i, (r, n, s) in enumerate(table)]
            if head_only:
                got = got[:len(want)]
            if got == want:
                self.mismatch = None
                self.log(f"table of the {what}: {len(got)} objects as expected")
                return True
            lines = [f"the table of the {what} differs from the bus:"]
            for i in range(max(len(got), len(want))):
                g = got[i] if i < len(got) else None
                w = want[i] if i < len(want) else None
                mark = "  " if g == w else "!!"
                lines.append(f"{mark} want {fmt(w)}\n   got  {fmt(g)}")
            self.mismatch = "\n".join(lines)
            return False
        return self.until(matches, f"the table of the {what}")

    def describe(self):
        if self.tree is None:
            return "(no application)"
        lines = []
        for w in self.tree.windows():
            lines += [f"  {fmt(entry)}" for entry in self.outline(w)]
        return "\n".join(lines)

    def focused(self):
        for node in self.tree.walk():
            if node.getState().contains(pyatspi.STATE_FOCUSED):
                return node
        return None

    def shown_event(self, node, since):
        return any(t == "object:state-changed:showing" and s == node and d == 1
                   for t, s, d in self.events[since:])

    def focus_moved(self, since, kept):
        return [s for t, s, d in self.events[since:]
                if t == "object:state-changed:focused" and d == 1 and s != kept]

    # --- acting ---------------------------------------------------------------------------

    def act(self, node, action):
        a = node.queryAction()
        names = [a.getName(i) for i in range(a.nActions)]
        if action not in names:
            raise Failure(f"{role_of(node)} '{node.name}' has no action {action}: {names}")
        self.log(f"{action}: {role_of(node)} '{node.name}'")
        a.doAction(names.index(action))

    def set_text(self, node, text):
        self.log(f"set text of '{node.name}'")
        node.queryEditableText().setTextContents(text)

    def control(self, rule):
        context = ssl.create_default_context(cafile=self.args.ca)
        request = urllib.request.Request(
            self.args.devserver + "/_control/rules", data=json.dumps(rule).encode(),
            headers={"content-type": "application/json"}, method="POST")
        urllib.request.urlopen(request, context=context).read()

    # --- the run --------------------------------------------------------------------------

    def announced(self, root, role, name, since, kept):
        """An error that appeared: shown with an event, and the focus did not move."""
        node = self.find(root, role, name)
        if node is None:
            return False
        if not node.getState().contains(pyatspi.STATE_SHOWING):
            return False
        if not self.shown_event(node, since):
            raise Failure(f"'{name}' shows without an event saying so")
        moved = self.focus_moved(since, kept)
        if moved:
            raise Failure(f"the focus moved to {[m.name for m in moved]} when '{name}' appeared")
        return True

    def scenario(self):
        yield self.until(lambda: self.window("Talvio - Connectez-vous"), "the login window")
        login = self.window("Talvio - Connectez-vous")
        yield self.table(login, LOGIN, "login window")
        identifier = self.find(login, "text", "Identifiant / Email")
        password = self.find(login, "password text", "Mot de passe")

        # 1. The form, filled through the editable-text interface; 2. "Valider" by its
        # action. First an answer without any school (an empty one), then wrong credentials.
        self.control({"path": "/api/get_schools", "status": 200, "body": "{}",
                      "content_type": "application/json", "times": 1})
        self.set_text(identifier, "ana")
        self.set_text(password, "talvio-ana")
        kept, since = self.focused(), len(self.events)
        self.act(self.find(login, "push button", "Valider"), "Press")
        yield self.until(lambda: self.announced(login, "notification", NO_SCHOOL, since, kept),
                         "the no-school text, announced")
        self.set_text(password, "mauvais")
        since = len(self.events)
        self.act(self.find(login, "push button", "Valider"), "Press")
        yield self.until(lambda: self.announced(login, "notification", "Identifiants incorrects",
                                                since, kept),
                         "'Identifiants incorrects', announced")
        if identifier.queryText().getText(0, -1) != "ana":
            raise Failure("the identifier set from the bus is not what the input holds")

        # 3. The settings, "Manuelle": the host input appears. "Valider" with no host: the
        # refusal is announced.
        self.act(self.find(login, "push button", "Paramètres"), "Press")
        yield self.until(lambda: self.window("Talvio - Paramètres")
                         and not self.window("Talvio - Connectez-vous"),
                         "the settings window in place of the login window")
        settings = self.window("Talvio - Paramètres")
        yield self.table(settings, SETTINGS, "settings window")
        self.act(self.find(settings, "radio button", "Manuelle"), "Toggle")
        yield self.until(lambda: self.find(settings, "text", "Nom d'hôte"), "the host input")
        yield self.table(settings, SETTINGS_MANUAL, "settings window, manual proxy")
        kept, since = self.focused(), len(self.events)
        self.act(self.find(settings, "push button", "Valider"), "Press")
        yield self.until(lambda: self.announced(settings, "notification", "Nom d'hôte invalide",
                                                since, kept),
                         "the missing host, announced")
        host = self.find(settings, "text", "Nom d'hôte")
        if host.description != "Nom d'hôte invalide":
            raise Failure(f"the host input's description: '{host.description}'")

        # 4. "Aucun" hides the block; "Valider". The service first refuses this version: the
        # message window, whose settings button leads back; "Valider" again.
        self.act(self.find(settings, "radio button", "Aucun"), "Toggle")
        yield self.table(settings, SETTINGS_NONE, "settings window, no proxy")
        self.control({"path": "/api/check", "status": 400, "body": "Outdated client",
                      "content_type": "text/plain", "times": 1})
        self.act(self.find(settings, "push button", "Valider"), "Press")
        yield self.until(lambda: self.window("Talvio - Message")
                         and not self.window("Talvio - Paramètres"), "the message window")
        message = self.window("Talvio - Message")
        yield self.table(message, MESSAGE, "message window")
        self.act(self.find(message, "push button", "Paramètres"), "Press")
        yield self.until(lambda: self.window("Talvio - Paramètres"), "the settings window again")
        settings = self.window("Talvio - Paramètres")
        yield self.table(settings, SETTINGS_NONE, "settings window opened again")
        self.act(self.find(settings, "push button", "Valider"), "Press")
        yield self.until(lambda: self.window("Talvio - Connectez-vous"), "the login window again")

        # 5. Sign in, choose a school, read the progress bar while it downloads.
        login = self.window("Talvio - Connectez-vous")
        yield self.table(login, LOGIN, "login window opened again")
        self.set_text(self.find(login, "text", "Identifiant / Email"), "ana")
        self.set_text(self.find(login, "password text", "Mot de passe"), "talvio-ana")
        self.act(self.find(login, "push button", "Valider"), "Press")
        yield self.until(lambda: self.window("Talvio - Choix de l"), "the school choice window")
        schools = self.window("Talvio - Choix de l")
        yield self.table(schools, SCHOOLS, "school choice window")
        signout = self.find(schools, "push button", "Ce n'est pas moi")
        if signout.description != "Se déconnecter":
            raise Failure(f"the sign-out button's description: '{signout.description}'")
        self.act(self.find(schools, "push button", "Collège Jean Moulin"), "Press")
        yield self.until(lambda: self.window("Talvio - Mise à jour"), "the downloading window")
        download = self.window("Talvio - Mise à jour")
        yield self.until(lambda: self.find_start(download, "label", "Etape 2/3 - Téléchargement "),
                         "the download step's text")
        yield self.table(download, DOWNLOADING_HEAD, "downloading window", head_only=True)
        yield self.until(lambda: any(0 < v < 100 and d for v, _, _, d in self.values),
                         "a value of the progress bar between 0 and 100 while downloading")
        # It follows the download to its end, never going back; 100 when the run is finished.
        yield self.until(lambda: self.values[-1][0] == 100, "the progress bar at 100")
        self.log("progress values read from the bus (* while downloading): "
                 f"{[f'{v:.2f}' + ('*' if d else '') for v, _, _, d in self.values]}")
        values = [v for v, _, _, d in self.values if d]
        if values != sorted(values):
            raise Failure("the progress bar went back while downloading")
        if any((lo, hi) != (0, 100) for _, lo, hi, _ in self.values):
            raise Failure("the progress bar's range: "
                          f"{set((lo, hi) for _, lo, hi, _ in self.values)}")
        yield self.until(lambda: not self.window("Talvio - Mise à jour"),
                         "the downloading window closed at the end")

    def find_start(self, root, role, start):
        for node in self.tree.walk(root):
            if role_of(node) == role and node.name.startswith(start):
                return node
        return None


def describe(node):
    try:
        return f"{role_of(node)} {node.name!r}"
    except Exception as e:  # an object already gone
        return f"(gone: {e})"


def fmt(entry):
    if entry is None:
        return "(nothing)"
    role, name, states = entry
    return f"{role} {name!r} [{' '.join(sorted(states))}]"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--pid-file", required=True)
    parser.add_argument("--ready", required=True)
    parser.add_argument("--devserver", required=True)
    parser.add_argument("--ca", required=True)
    parser.add_argument("--verbose", action="store_true", help="print every event")
    args = parser.parse_args()

    driver = Driver(args)
    pyatspi.Registry.registerEventListener(
        driver.on_event, "object:children-changed", "object:state-changed",
        "object:property-change", "object:property-change:accessible-value", "focus:")
    GLib.timeout_add(50, driver.tick)
    with open(args.ready, "w") as f:
        f.write("ready\n")
    pyatspi.Registry.start()
    if driver.failure is not None:
        print(f"FAIL: {driver.failure}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
