# Vantorel Bridge start-up script: Blender runs it from its per-user start-up folder and it
# enables the Vantorel Bridge add-on for this session only (the preferences are not changed).
#
# Start-up scripts run before Blender settles which add-ons are enabled (and it turns off any
# add-on loaded that the preferences do not name), so the add-on is enabled once the start-up
# file has loaded, and again after each file load should something have turned it off.

import addon_utils
import bpy
from bpy.app.handlers import persistent

_ADDON = "vantorel_bridge"


@persistent
def _enable_vantorel_bridge(*_args):
    try:
        if not addon_utils.check(_ADDON)[1]:
            addon_utils.enable(_ADDON, default_set=False, persistent=True)
    except Exception as error:  # a broken add-on must not stop Blender from starting
        print("[Vantorel Bridge] the add-on could not be enabled:", error)


def register():
    if _enable_vantorel_bridge not in bpy.app.handlers.load_post:
        bpy.app.handlers.load_post.append(_enable_vantorel_bridge)


def unregister():
    if _enable_vantorel_bridge in bpy.app.handlers.load_post:
        bpy.app.handlers.load_post.remove(_enable_vantorel_bridge)
