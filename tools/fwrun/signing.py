"""The image signed for a firmware's Secure Boot: with the key its enrolled
variable store trusts, made once per image and key, by tools/sign.sh."""

import contextlib
import glob
import hashlib
import os
import subprocess
import time

from . import exits, layout

SIGNED_DIR = layout.relative(layout.SIGNED)  # in the checkout
STALE_SECONDS = 3600  # a signed copy older than this is no run's any more


class SigningError(exits.RunError):
    """The signed copy could not be made; the text says why."""
    code = exits.BUILD


def _digest(*paths):
    h = hashlib.sha256()
    for path in paths:
        with open(path, "rb") as f:
            h.update(hashlib.sha256(f.read()).digest())
    return h.hexdigest()


def signed_copy(top, image, firmware):
    """The path of image signed with firmware's key and certificate. The
    copy is named by the key's and the image's hashes: a run with the same
    pair uses it as it is, and a new image's replaces the key's older
    copies once they are an hour old.
    The build's own signed copy (Debian 12's test key, or the key the build
    was configured with) is build/fwreport.signed.efi."""
    passfile = os.path.join(top, firmware.sign_passfile) if firmware.sign_passfile else ""
    try:
        key = _digest(firmware.sign_key, firmware.sign_cert)[:16]
        path = os.path.join(top, SIGNED_DIR, f"{key}-{_digest(image)[:16]}.efi")
        if os.path.exists(path):
            return path
        os.makedirs(os.path.dirname(path), exist_ok=True)
    except OSError as e:
        raise SigningError(f"cannot sign the image for {firmware.name}: {e.strerror}: "
                           f"{e.filename}") from None
    # A name of this run's own, so that two runs signing at once cannot meet.
    partial = f"{path}.tmp-{os.getpid()}"
    try:
        done = subprocess.run([os.path.join(top, "tools", "sign.sh"), firmware.sign_key,
                               firmware.sign_cert, passfile, image, partial],
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        if done.returncode == 2:  # the key itself cannot be read
            raise SigningError(
                f"cannot read the signing key {firmware.sign_key}: "
                + (f"is {passfile} its passphrase?" if passfile else
                   "encrypted? give --sign-passfile FILE, a file whose first line is its "
                   "passphrase"))
        if done.returncode != 0:
            said = done.stderr.strip().splitlines()
            raise SigningError(f"cannot sign the image with {firmware.sign_key}: "
                               f"{said[-1] if said else 'sign.sh failed'}")
        os.replace(partial, path)
        # The key's copies of older images go, once no run can still be
        # putting them on its disk: runs at once sign different images
        # with one key (a matrix, the tests).
        for old in glob.glob(os.path.join(top, SIGNED_DIR, f"{key}-*.efi")):
            with contextlib.suppress(OSError):
                if old != path and time.time() - os.path.getmtime(old) > STALE_SECONDS:
                    os.unlink(old)
    except OSError as e:
        raise SigningError(f"cannot sign the image: {e.strerror}: {e.filename}") from None
    finally:
        with contextlib.suppress(OSError):
            os.unlink(partial)
    return path
