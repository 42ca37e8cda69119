#!/usr/bin/env python3
"""Writes the gizmos' model files (small Wavefront OBJ meshes with their MTL
materials) into data/models/gizmos, and names them in the server device's
manifest. The shapes are built here from boxes, cylinders, cones, tori and
spheres; run it again after changing a shape and commit what it writes. A
file whose content would not change is left as it is, so a run on an
unchanged checkout leaves it unmodified.

Sizes are in metres. Manipulator and compass parts are unit-sized (an axis
arrow is 1 long); the head set, hands and controller have their real size.
"""
import collections
import json
import math
import os
import sys

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
OUT = os.path.join(ROOT, "data", "models", "gizmos")
MANIFEST = os.path.join(ROOT, "data", "DorvaleServerSparseDevice.json")

AXIS_COLORS = {"x": (0.9, 0.15, 0.15), "y": (0.2, 0.8, 0.2), "z": (0.2, 0.35, 0.95)}


class Mesh:
    """Triangles grouped by material; vertices are shared within a part."""

    def __init__(self):
        self.vertices = []
        self.normals = []
        self.faces = collections.OrderedDict()  # material -> [(v, n) * 3]

    def add(self, material, positions, triangles, normals):
        base_v = len(self.vertices)
        base_n = len(self.normals)
        self.vertices.extend(positions)
        self.normals.extend(normals)
        faces = self.faces.setdefault(material, [])
        for tri, normal_index in triangles:
            faces.append([(base_v + i, base_n + n) for i, n in zip(tri, normal_index)])

    def write(self, name, materials):
        mtl = ["# Materials of the gizmo part %s.\n" % name]
        for material in self.faces:
            r, g, b = materials[material]
            mtl.append("newmtl %s\nKa 0 0 0\nKd %.3f %.3f %.3f\nKs 0.2 0.2 0.2\nNs 16\nd 1\n\n" % (material, r, g, b))
        write_if_changed(os.path.join(OUT, name + ".mtl"), "".join(mtl))
        obj = ["# Gizmo part %s, written by tools/gizmomodels/makegizmomodels.py.\n" % name,
               "mtllib %s.mtl\no %s\n" % (name, name)]
        for v in self.vertices:
            obj.append("v %.5f %.5f %.5f\n" % v)
        for n in self.normals:
            obj.append("vn %.5f %.5f %.5f\n" % n)
        for material, faces in self.faces.items():
            obj.append("usemtl %s\n" % material)
            for face in faces:
                obj.append("f %s\n" % " ".join("%d//%d" % (v + 1, n + 1) for v, n in face))
        write_if_changed(os.path.join(OUT, name + ".obj"), "".join(obj))


def write_if_changed(path, text):
    """Writes text to path unless the file holds it already (its time stays)."""
    try:
        with open(path) as f:
            if f.read() == text:
                return
    except FileNotFoundError:
        pass
    with open(path, "w") as f:
        f.write(text)


# The manifest is laid out by hand (short lists on one line, others one
# value a line): it is edited in place, value by value, so that everything
# but the values that change keeps its text.

def skip_blanks(text, i):
    while text[i] in " \t\r\n":
        i += 1
    return i


def skip_string(text, i):
    i += 1
    while text[i] != '"':
        i += 2 if text[i] == "\\" else 1
    return i + 1


def skip_value(text, i):
    """The end of the JSON value that starts at i (after blanks)."""
    i = skip_blanks(text, i)
    if text[i] == '"':
        return skip_string(text, i)
    if text[i] in "{[":
        depth = 0
        while True:
            if text[i] == '"':
                i = skip_string(text, i)
                continue
            if text[i] in "{[":
                depth += 1
            elif text[i] in "}]":
                depth -= 1
                if depth == 0:
                    return i + 1
            i += 1
    while text[i] not in ",}] \t\r\n":
        i += 1
    return i


def members(text, start):
    """(name, start of the name, start and end of the value) of each member
    of the object whose "{" is at start."""
    i = skip_blanks(text, start + 1)
    while text[i] != "}":
        name_end = skip_string(text, i)
        name = json.loads(text[i:name_end])
        value = skip_blanks(text, skip_blanks(text, name_end) + 1)
        end = skip_value(text, value)
        yield name, i, value, end
        i = skip_blanks(text, end)
        if text[i] == ",":
            i = skip_blanks(text, i + 1)


def set_member(text, start, name, value):
    """text with the member name of the object at start set to value (JSON
    text): its value replaced, or the member added last, indented as the
    one before it."""
    last = None
    for member, name_start, value_start, value_end in members(text, start):
        if member == name:
            return text[:value_start] + value + text[value_end:]
        last = (name_start, value_end)
    if last is None:
        raise ValueError("cannot add %s to an empty object" % name)
    line_start = text.rfind("\n", 0, last[0]) + 1
    indent = text[line_start:last[0]]
    return text[:last[1]] + ",\n" + indent + json.dumps(name) + ": " + value + text[last[1]:]


def member_start(text, start, name):
    for member, _, value_start, _ in members(text, start):
        if member == name:
            return value_start
    raise ValueError("the manifest has no %s" % name)


def set_model_paths(text, settings):
    """The manifest's text with each setting (name -> path) declared as a
    string property defaulting to its path and set to it."""
    for key, path in settings.items():
        properties = member_start(text, 0, "ConfigurationProperties")
        declared = {m[0]: m[2] for m in members(text, properties)}.get(key)
        if declared is not None and text[declared] == "{":
            # Edits inside the object leave its start where it is.
            text = set_member(text, declared, "Type", json.dumps("string"))
            text = set_member(text, declared, "Default", json.dumps(path))
        else:
            text = set_member(text, properties, key, '{ "Type": "string", "Default": %s }' % json.dumps(path))
        text = set_member(text, member_start(text, 0, "ConfigurationSettings"), key, json.dumps(path))
    manifest = json.loads(text)
    for key, path in settings.items():
        if (manifest["ConfigurationProperties"][key] != {"Type": "string", "Default": path}
                or manifest["ConfigurationSettings"][key] != path):
            raise ValueError("could not set %s in the manifest" % key)
    return text


def normalize(v):
    length = math.sqrt(sum(c * c for c in v)) or 1.0
    return tuple(c / length for c in v)


def box(mesh, material, lo, hi):
    x0, y0, z0 = lo
    x1, y1, z1 = hi
    corners = [(x, y, z) for x in (x0, x1) for y in (y0, y1) for z in (z0, z1)]
    sides = [  # corner indices counter-clockwise seen from outside, normal
        ((0, 1, 3, 2), (-1, 0, 0)), ((4, 6, 7, 5), (1, 0, 0)),
        ((0, 4, 5, 1), (0, -1, 0)), ((2, 3, 7, 6), (0, 1, 0)),
        ((0, 2, 6, 4), (0, 0, -1)), ((1, 5, 7, 3), (0, 0, 1)),
    ]
    triangles = []
    for n, (quad, _) in enumerate(sides):
        a, b, c, d = quad
        triangles.append(((a, b, c), (n, n, n)))
        triangles.append(((a, c, d), (n, n, n)))
    mesh.add(material, corners, triangles, [s[1] for s in sides])


def lathe(mesh, material, profile, segments):
    """Turns a profile of (radius, height) points about +Y."""
    positions, normals, triangles = [], [], []
    for i in range(segments):
        a = 2 * math.pi * i / segments
        for r, h in profile:
            positions.append((r * math.cos(a), h, r * math.sin(a)))
    rows = len(profile)
    for i in range(segments):
        j = (i + 1) % segments
        for k in range(rows - 1):
            (r0, h0), (r1, h1) = profile[k], profile[k + 1]
            a = 2 * math.pi * (i + 0.5) / segments
            # Outward normal of the segment's slope.
            dr, dh = r1 - r0, h1 - h0
            n = normalize((dh * math.cos(a), -dr, dh * math.sin(a)))
            normals.append(n)
            ni = len(normals) - 1
            p00, p01 = i * rows + k, i * rows + k + 1
            p10, p11 = j * rows + k, j * rows + k + 1
            if r0 > 0 or r1 > 0:
                triangles.append(((p00, p11, p10), (ni, ni, ni)))
                triangles.append(((p00, p01, p11), (ni, ni, ni)))
    mesh.add(material, positions, triangles, normals)


def torus(mesh, material, major, minor, segments=48, sides=8):
    positions, normals, triangles = [], [], []
    for i in range(segments):
        a = 2 * math.pi * i / segments
        for k in range(sides):
            b = 2 * math.pi * k / sides
            n = (math.cos(b) * math.cos(a), math.sin(b), math.cos(b) * math.sin(a))
            positions.append(((major + minor * math.cos(b)) * math.cos(a), minor * math.sin(b),
                              (major + minor * math.cos(b)) * math.sin(a)))
            normals.append(n)
    for i in range(segments):
        j = (i + 1) % segments
        for k in range(sides):
            m = (k + 1) % sides
            a, b, c, d = i * sides + k, j * sides + k, j * sides + m, i * sides + m
            triangles.append(((a, c, b), (a, c, b)))
            triangles.append(((a, d, c), (a, d, c)))
    mesh.add(material, positions, triangles, normals)


def sphere(mesh, material, radius, center=(0, 0, 0), rings=8, segments=16):
    profile = [(radius * math.sin(math.pi * k / rings), -radius * math.cos(math.pi * k / rings))
               for k in range(rings + 1)]
    before = len(mesh.vertices)
    lathe(mesh, material, profile, segments)
    cx, cy, cz = center
    for i in range(before, len(mesh.vertices)):
        x, y, z = mesh.vertices[i]
        mesh.vertices[i] = (x + cx, y + cy, z + cz)


def transform(mesh, start, matrix):
    """Applies a 3x3 matrix (rows) to vertices and normals added since start."""
    def apply(v):
        return tuple(sum(matrix[r][c] * v[c] for c in range(3)) for r in range(3))
    vs, ns = start
    mesh.vertices[vs:] = [apply(v) for v in mesh.vertices[vs:]]
    mesh.normals[ns:] = [normalize(apply(n)) for n in mesh.normals[ns:]]


# Turns +Y onto the given axis.
TO_AXIS = {
    "x": ((0, 1, 0), (-1, 0, 0), (0, 0, 1)),
    "y": ((1, 0, 0), (0, 1, 0), (0, 0, 1)),
    "z": ((1, 0, 0), (0, 0, -1), (0, 1, 0)),
}


def mark(mesh):
    return (len(mesh.vertices), len(mesh.normals))


def arrow(axis):
    mesh = Mesh()
    lathe(mesh, "Shaft", [(0.0, 0.0), (0.015, 0.0), (0.015, 0.8), (0.0, 0.8)], 12)
    lathe(mesh, "Head", [(0.0, 0.8), (0.05, 0.8), (0.0, 1.0)], 16)
    transform(mesh, (0, 0), TO_AXIS[axis])
    return mesh


def scale_handle(axis):
    mesh = Mesh()
    lathe(mesh, "Shaft", [(0.0, 0.0), (0.015, 0.0), (0.015, 0.9), (0.0, 0.9)], 12)
    box(mesh, "Head", (-0.05, 0.9, -0.05), (0.05, 1.0, 0.05))
    transform(mesh, (0, 0), TO_AXIS[axis])
    return mesh


def plane_handle(axes):
    mesh = Mesh()
    lo, hi = [0.0, 0.0, 0.0], [0.0, 0.0, 0.0]
    for i, name in enumerate("xyz"):
        if name in axes:
            lo[i], hi[i] = 0.2, 0.4
        else:
            lo[i], hi[i] = -0.004, 0.004
    box(mesh, "Plane", tuple(lo), tuple(hi))
    return mesh


def ring(axis, major=0.9):
    mesh = Mesh()
    torus(mesh, "Ring", major, 0.015)
    transform(mesh, (0, 0), TO_AXIS[axis])
    return mesh


def single(material, build):
    mesh = Mesh()
    build(mesh, material)
    return mesh


def controller():
    mesh = Mesh()
    box(mesh, "Body", (-0.02, -0.015, -0.03), (0.02, 0.015, 0.12))   # grip, along +z towards the user
    lathe(mesh, "Touchpad", [(0.0, 0.015), (0.03, 0.015), (0.03, 0.02), (0.0, 0.02)], 24)
    box(mesh, "Trigger", (-0.008, -0.035, -0.02), (0.008, -0.015, 0.0))
    return mesh


def hand(side):
    mesh = Mesh()
    s = -1.0 if side == "left" else 1.0
    box(mesh, "Palm", (-0.04, -0.01, -0.09), (0.04, 0.01, 0.0))       # palm, fingers towards -z
    for i, length in enumerate((0.08, 0.09, 0.085, 0.07)):
        x = -0.03 + 0.02 * i
        box(mesh, "Finger", (x - 0.008, -0.008, -0.09 - length), (x + 0.008, 0.008, -0.09))
    # The thumb on the inner side: +x for the right hand, -x for the left.
    inner, outer = sorted((s * 0.04, s * 0.09))
    box(mesh, "Finger", (inner, -0.008, -0.07), (outer, 0.008, -0.05))
    return mesh


def headset():
    mesh = Mesh()
    box(mesh, "Visor", (-0.09, -0.035, -0.12), (0.09, 0.035, -0.07))
    torus(mesh, "Strap", 0.09, 0.01, 32, 6)
    return mesh


MATERIALS = {
    "Shaft": None, "Head": None, "Plane": None, "Ring": None, "Handle": (0.85, 0.85, 0.85),
    "Eye": (0.95, 0.35, 0.1), "Body": (0.25, 0.25, 0.28), "Touchpad": (0.55, 0.55, 0.6),
    "Trigger": (0.1, 0.1, 0.1), "Palm": (0.85, 0.68, 0.55), "Finger": (0.8, 0.62, 0.5),
    "Visor": (0.12, 0.12, 0.14), "Strap": (0.3, 0.3, 0.33),
}


def colours(color):
    table = dict(MATERIALS)
    for key in ("Shaft", "Head", "Plane", "Ring"):
        table[key] = color
    return table


def main():
    os.makedirs(OUT, exist_ok=True)
    parts = {}  # file name -> (mesh, colour table)
    for axis, color in AXIS_COLORS.items():
        parts["arrow_" + axis] = (arrow(axis), colours(color))
        parts["scale_" + axis] = (scale_handle(axis), colours(color))
        parts["ring_" + axis] = (ring(axis), colours(color))
    for axes, normal in (("xy", "z"), ("xz", "y"), ("yz", "x")):
        parts["plane_" + axes] = (plane_handle(axes), colours(AXIS_COLORS[normal]))
    grey = colours(MATERIALS["Handle"])
    parts["ring_screen"] = (ring("z", 1.0), grey)
    parts["screen_handle"] = (single("Handle", lambda m, mat: box(m, mat, (-0.06, -0.06, -0.004), (0.06, 0.06, 0.004))), grey)
    parts["scale_center"] = (single("Handle", lambda m, mat: box(m, mat, (-0.07, -0.07, -0.07), (0.07, 0.07, 0.07))), grey)
    parts["eye_fixation"] = (single("Eye", lambda m, mat: sphere(m, mat, 0.02)), MATERIALS)
    parts["controller"] = (controller(), MATERIALS)
    parts["hand_left"] = (hand("left"), MATERIALS)
    parts["hand_right"] = (hand("right"), MATERIALS)
    parts["headset"] = (headset(), MATERIALS)
    for name, (mesh, table) in sorted(parts.items()):
        mesh.write(name, table)

    settings = collections.OrderedDict()
    for gizmo, components in (
        ("MoveGizmo", [("XAxis", "arrow_x"), ("YAxis", "arrow_y"), ("ZAxis", "arrow_z"), ("XYPlane", "plane_xy"),
                       ("XZPlane", "plane_xz"), ("YZPlane", "plane_yz"), ("ScreenSpace", "screen_handle")]),
        ("RotationGizmo", [("XAxis", "ring_x"), ("YAxis", "ring_y"), ("ZAxis", "ring_z"),
                           ("ScreenSpace", "ring_screen")]),
        ("ScaleGizmo", [("XAxis", "scale_x"), ("YAxis", "scale_y"), ("ZAxis", "scale_z"),
                        ("ScreenSpace", "scale_center")]),
        ("CompassGizmo", [("XAxis", "arrow_x"), ("YAxis", "arrow_y"), ("ZAxis", "arrow_z")]),
        ("EyeFixationGizmo", [("EyeFixation", "eye_fixation")]),
        ("HandGestureGizmo", [("LeftHand", "hand_left"), ("RightHand", "hand_right")]),
        ("InputControllerGizmo", [("Control", "controller")]),
        ("HeadposeGizmo", [("Wearable", "headset")]),
    ):
        for component, name in components:
            settings[gizmo + component + "Model"] = "models/gizmos/%s.obj" % name

    with open(MANIFEST) as f:
        text = f.read()
    write_if_changed(MANIFEST, set_model_paths(text, settings))
    return 0


if __name__ == "__main__":
    sys.exit(main())
