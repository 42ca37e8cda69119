// The arithmetic shared by the conversion programs. Colour: BT.709 luma with
// analog-YUV chroma scaling; the exponent of the sRGB encoding is the literal
// 0.41666, not 1/2.4. source/colourmaths.cpp is the same maths for host
// memory (a change here goes there too; the codec GL tests compare the two).
float CStoCL(float cs) {
    return cs > 0.04045 ? pow((cs + 0.055) / 1.055, 2.4) : cs / 12.92;
}

float CLtoCS(float cl) {
    if (cl <= 0.0) return 0.0;
    if (cl < 0.0031308) return 12.92 * cl;
    if (cl < 1.0) return 1.055 * pow(cl, 0.41666) - 0.055;
    return 1.0;
}

const vec3 kRgbToYuv[3] = vec3[3](vec3(0.2126, 0.7152, 0.0722),
                                  vec3(-0.09991, -0.33609, 0.436),
                                  vec3(0.615, -0.55861, -0.05639));

// Row 0: Y in red. Other rows: that row + 0.5 in red, V + 0.5 in green.
vec4 PlaneValue(vec3 c, int row) {
    if (row == 0) return vec4(dot(kRgbToYuv[0], c), 0.0, 0.0, 0.0);
    return vec4(dot(kRgbToYuv[row], c) + 0.5, dot(kRgbToYuv[2], c) + 0.5, 0.0, 0.0);
}

vec4 ToColour(float y, float u, float v) {
    vec3 rgb = vec3(y + 1.28033 * v, y - 0.21482 * u - 0.38059 * v, y + 2.12798 * u);
    return vec4(CStoCL(rgb.r), CStoCL(rgb.g), CStoCL(rgb.b), 1.0);
}
