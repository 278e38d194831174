#!/usr/bin/python3
"""A blind pupil's walk through the updater under Orca: real keystrokes (XTEST, as a keyboard
sends them, so that Orca hears them too), and what Orca speaks read from its log as it
speaks. One row per step: the keys, the words that must be heard before the step is over,
and the words that must never be heard in it (the characters of a typed password).

usage: orca_walk.py ORCA-LOG DEVSERVER-URL DEVSERVER-CA
Exit status 0 when every row passed; every row's speech is printed either way.
"""
import json
import re
import subprocess
import sys
import time

STEP_SECONDS = 15   # the longest wait for a row's words
QUIET_SECONDS = 1.2  # after the last word, what else the row says is still listened to
TOTAL_SECONDS = 240

LOGIN_PASSWORD = "talvio-bob"
PROXY_PASSWORD = "zq7-secret"


def secret(password):
    """What must never be heard once the password is typed: any one of its characters said
    alone (a character echo), or the password itself."""
    return [("char", c) for c in sorted(set(password))] + [("text", password)]


# (what the step is, keys, words heard, words never heard). Keys: "type:TEXT" types TEXT,
# "wait:TITLE" waits for a window whose title matches, "step:PATH" waits until the devserver
# has the request of PATH and gives a step (its answer, held by a step rule, goes on),
# anything else is an xdotool key name.
# Never heard: ("char", C) C said alone, ("text", T) T within what is said, ("twice", T) T said
# twice in the step (a dialog's text read once with the title, once again inside).
# The updater starts refused as outdated (once), so the walk goes from the message window
# through the settings to the login window, as a pupil behind a proxy would.
WALK = [
    ("the message window opens", ["wait:^Talvio - Message$"],
     ["talvio - message", "vous possédez une version trop ancienne du logiciel. veuillez le "
      "retélécharger depuis le site web", "paramètres bouton"],
     [("twice", "vous possédez une version trop ancienne")]),
    ("the settings window opens", ["space", "wait:^Talvio - Param"],
     ["talvio - paramètres", "enregistrer les identifiants de connexion"], []),
    ("Tab into the proxy choices", ["Tab"], ["proxy", "automatique"], []),
    ("the right arrow chooses Manuelle: its block is announced", ["Right"],
     ["manuelle", "sélectionné", "réglages du proxy manuel"], []),
    ("first Tab into the empty host input", ["Tab"], ["nom d'hôte"], []),
    ("Tab to the authentication box, checked", ["Tab", "space"],
     ["nécessite une authentification", "cochée"], []),
    ("first Tab into the empty proxy user input", ["Tab"], ["nom d'utilisateur"], []),
    ("first Tab into the empty proxy password input", ["Tab"], ["mot de passe"], []),
    ("the proxy password is typed", ["type:" + PROXY_PASSWORD], [], secret(PROXY_PASSWORD)),
    ("Tab to the second check box", ["Tab"], ["enregistrer les identifiants du proxy"],
     secret(PROXY_PASSWORD)),
    ("Valider without a host", ["Tab", "space"], ["nom d'hôte invalide"], secret(PROXY_PASSWORD)),
    # Orca passes over focus changes that come faster than it speaks (on a busy machine, any):
    # the input whose error must be heard is where a row's keys end.
    ("back to the host input: its error", ["shift+Tab"] * 5, ["nom d'hôte invalide"],
     secret(PROXY_PASSWORD)),
    ("back to the proxy choices", ["shift+Tab"], ["manuelle"], secret(PROXY_PASSWORD)),
    ("the right arrow chooses Aucun", ["Right"], ["aucun"], secret(PROXY_PASSWORD)),
    ("Valider: the login window opens", ["Tab", "space", "wait:^Talvio - Connectez-vous"],
     ["connectez-vous", "bienvenue sur talvio", "identifiant / email"],
     secret(PROXY_PASSWORD) + [("twice", "bienvenue sur talvio")]),
    ("bob's identifier, first Tab into the empty password input", ["type:bob", "Tab"],
     ["mot de passe"], []),
    ("bob's password is typed", ["type:" + LOGIN_PASSWORD], [], secret(LOGIN_PASSWORD)),
    ("where am I in the password input: its name", ["KP_Enter"], ["mot de passe"],
     secret(LOGIN_PASSWORD)),
    ("Tab to the forgotten-password link", ["Tab"], ["mot de passe oublié ? cliquez ici"],
     secret(LOGIN_PASSWORD)),
    ("Shift+Tab back to the filled password input", ["shift+Tab"], ["mot de passe"],
     secret(LOGIN_PASSWORD)),
    ("Tab on to Valider", ["Tab", "Tab", "Tab", "Tab"], ["valider"], secret(LOGIN_PASSWORD)),
    ("bob's account is linked to no school", ["space"], ["aucun établissements"],
     secret(LOGIN_PASSWORD)),
    # An identifier is no secret: its letters are echoed. The input selects all it holds as
    # it takes the focus; that is heard before the typing replaces it.
    ("Shift+Tab back to the identifier, all of it selected", ["shift+Tab"] * 5,
     ["identifiant / email", "texte", "bob sélectionné"],
     [("text", LOGIN_PASSWORD), ("text", "bo sélectionné")]),
    ("cleo's typed over it", ["ctrl+a", "type:cleo"], [], [("text", LOGIN_PASSWORD)]),
    ("cleo's password replaces bob's", ["Tab", "ctrl+a", "type:talvio-cleo"], ["mot de passe"],
     secret("talvio-cleo") + secret(LOGIN_PASSWORD)),
    ("Valider: the school window with no school", ["Tab"] * 4 + ["space",
                                                              "wait:^Talvio - Choix de l"],
     ["choix de l'établissement", "connecté en tant que petit cléo",
      "a quel établissement souhaitez-vous accéder"],
     secret("talvio-cleo") + [("twice", "a quel établissement")]),
    ("Ce n'est pas moi: the login window again", ["space", "wait:^Talvio - Connectez-vous"],
     ["connectez-vous", "identifiant / email"], []),
    ("ana's identifier, Tab to the password input", ["ctrl+a", "type:ana", "Tab"],
     ["mot de passe"], []),
    ("ana signs in: her schools", ["type:talvio-ana"] + ["Tab"] * 4
     + ["space", "wait:^Talvio - Choix de l"], ["choix de l'établissement", "ce n'est pas moi"],
     secret("talvio-ana")),
    # The download holds on its third file until the next row, however long Orca takes to
    # speak: the step's change to the fourth comes in that row.
    ("the first school: the download, its bar and its step", ["Tab", "space", "wait:^Talvio - Mise"],
     ["talvio - mise à jour", "progression de la mise à jour", "etape"], []),
    ("the step is told as it changes", ["step:/files/linux/lib/app/talvio.jar"],
     ["etape 2/3 - téléchargement 4/4"], []),
]


class Speech:
    """The utterances of Orca's log, read as Orca writes them."""
    MARK = "SPEECH OUTPUT: '"

    def __init__(self, path):
        self.file = open(path, encoding="utf-8", errors="replace")
        self.partial = ""

    def new(self):
        out = []
        while True:
            chunk = self.file.readline()
            if not chunk:
                return out
            self.partial += chunk
            if not self.partial.endswith("\n"):
                continue
            line = self.partial.rstrip("\n")
            at = line.find(self.MARK)
            if at < 0:
                self.partial = ""
                continue
            # A text of several lines goes on until its closing quote (and voice).
            if not (line.endswith("}") or line.endswith("'")):
                self.partial += " "
                continue
            self.partial = ""
            # 'words' then, for most, the voice: {...}
            text = line[at + len(self.MARK):]
            voice = max(text.rfind("'{"), text.rfind("' {")) if text.endswith("}") else -1
            out.append(text[:voice] if voice >= 0 else text.rstrip("'"))


def norm(text):
    return " ".join(text.replace("\u2019", "'").lower().split())


def window_shown(pattern):
    return subprocess.run(["xdotool", "search", "--onlyvisible", "--name", pattern],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0


def devserver(*args):
    return subprocess.run(["curl", "-sS", "--fail", "--cacert", sys.argv[3], *args],
                          stdout=subprocess.PIPE, check=True).stdout


def press(key, deadline):
    if key.startswith("step:"):
        requests = sys.argv[2] + "/_control/requests"
        while key[5:] not in [r["path"] for r in json.loads(devserver(requests))]:
            if time.monotonic() > deadline:
                raise TimeoutError("no request of " + key[5:])
            time.sleep(0.1)
        devserver("-X", "POST", "-H", "content-type: application/json", "--data", "{}",
                  sys.argv[2] + "/_control/step")
    elif key.startswith("wait:"):
        while not window_shown(key[5:]):
            if time.monotonic() > deadline:
                raise TimeoutError("no window " + key[5:])
            time.sleep(0.1)
        time.sleep(0.5)
    elif key.startswith("type:"):
        subprocess.run(["xdotool", "type", "--delay", "120", key[5:]], check=True)
    else:
        subprocess.run(["xdotool", "key", key], check=True)
        time.sleep(0.25)


def heard_forbidden(utterances, forbidden):
    out = []
    for kind, word in forbidden:
        for u in utterances:
            if (kind == "char" and u.strip() == word) or (kind == "text" and word in u):
                out.append(u)
        if kind == "twice" and norm(" | ".join(utterances)).count(norm(word)) > 1:
            out.append(word + " (twice)")
    return out


def main():
    speech = Speech(sys.argv[1])
    start = time.monotonic()
    failures = []
    for what, keys, heard, never in WALK:
        step_end = time.monotonic() + STEP_SECONDS
        # The log is read from its start: what Orca said before the walk belongs to the
        # first step.
        utterances = []
        try:
            for k in keys:
                press(k, step_end)
                utterances += speech.new()
        except TimeoutError as e:
            failures.append(f"{what}: {e}")
        missing = list(heard)
        last = time.monotonic()
        while time.monotonic() < step_end:
            fresh = speech.new()
            if fresh:
                utterances += fresh
                last = time.monotonic()
            spoken = norm(" | ".join(utterances))
            missing = [w for w in heard if norm(w) not in spoken]
            if not missing and time.monotonic() - last > QUIET_SECONDS:
                break
            time.sleep(0.05)
        bad = heard_forbidden(utterances, never)
        print(f"[{what}] " + " | ".join(utterances))
        if missing:
            failures.append(f"{what}: not heard {missing}")
        if bad:
            failures.append(f"{what}: heard {bad}, which must never be spoken")
        if time.monotonic() - start > TOTAL_SECONDS:
            failures.append("the walk took too long")
            break
    print(f"walk: {time.monotonic() - start:.0f} s")
    for f in failures:
        print("FAIL: " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
