# Vantorel Bridge: the Blender side of the link between Vantorel and this Blender.
#
# The desktop program writes this package into Blender's per-user add-ons folder and keeps it
# current; the start-up script vantorel_bridge_autoload.py enables it in every session.

bl_info = {
    "name": "Vantorel Bridge",
    "author": "Vantorel",
    "version": (1, 0, 0),
    "blender": (3, 0, 0),
    "location": "Vantorel desktop program",
    "description": "Receives resources sent from the Vantorel library",
    "category": "Import-Export",
}

VANTOREL_BRIDGE_VERSION = "1.0.0"


def register():
    pass


def unregister():
    pass
