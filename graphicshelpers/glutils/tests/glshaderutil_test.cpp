// Shader compilation and program linking on a real context.
#include <gtest/gtest.h>

#include <glutils/glshaderutil.h>
#include <gltestsupport/gltestcontext.h>
#include <gltestsupport/logrecorder.h>

namespace qv {
namespace {

// Compiles and links small GLSL programs and checks both the GL objects that result and the errors
// logged on failure. The sources below are parts to combine: a vertex stage, fragment stages with
// and without an outside function, a library that defines it and a geometry stage. Successful
// links are judged by the number of attached shaders and by who still owns them; failures must
// give 0 and log their messages in a fixed order. Each LogRecorder is made before the calls it
// watches.
constexpr const char* kVertex = R"(#version 410 core
layout(location = 0) in vec3 position;
out vec3 colour;
void main() {
    colour = position;
    gl_Position = vec4(position, 1.0);
})";

// Shade is declared but not defined, so this compiles alone but needs kShadeLibrary to link.
constexpr const char* kFragment = R"(#version 410 core
in vec3 colour;
out vec4 fragColour;
vec3 Shade(vec3 c);
void main() {
    fragColour = vec4(Shade(colour), 1.0);
})";

// The function library the fragment stage links against.
constexpr const char* kShadeLibrary = R"(#version 410 core
vec3 Shade(vec3 c) { return c * 0.5; }
)";

// Inputs arrive as arrays with one entry per corner. Outputs become undefined after EmitVertex, so
// the loop sets both for each vertex.
constexpr const char* kGeometry = R"(#version 410 core
layout(triangles) in;
layout(triangle_strip, max_vertices = 3) out;
in vec3 colour[];
out vec3 colourOut;
void main() {
    for (int i = 0; i < 3; ++i) {
        colourOut = colour[i];
        gl_Position = gl_in[i].gl_Position;
        EmitVertex();
    }
    EndPrimitive();
})";

// Reads colourOut, the name the geometry stage writes, because inputs are matched to the previous
// stage's outputs by name.
constexpr const char* kFragmentAfterGeometry = R"(#version 410 core
in vec3 colourOut;
out vec4 fragColour;
vec3 Shade(vec3 c);
void main() {
    fragColour = vec4(Shade(colourOut), 1.0);
})";

// Takes no inputs and calls no outside function, so it links with kVertex alone.
constexpr const char* kPlainFragment = R"(#version 410 core
out vec4 fragColour;
void main() {
    fragColour = vec4(1.0);
})";

class GLShaderUtilTest : public test::GLTest {};

GLint AttachedShaderCount(GLuint program) {
    GLint count = 0;
    glGetProgramiv(program, GL_ATTACHED_SHADERS, &count);
    return count;
}

TEST_F(GLShaderUtilTest, LinksTwoStagesAndAttachesExactlyThem) {
    GLuint program = GLCompileProgram(kVertex, kPlainFragment, nullptr, {});
    ASSERT_NE(program, 0u);
    EXPECT_EQ(AttachedShaderCount(program), 2);
    // The stages were handed to the program: flagged for deletion already.
    GLuint shaders[2] = {};
    glGetAttachedShaders(program, 2, nullptr, shaders);
    // A flagged shader lives on while it is attached, so its status can still be queried here.
    for (GLuint shader : shaders) {
        GLint deleteStatus = GL_FALSE;
        glGetShaderiv(shader, GL_DELETE_STATUS, &deleteStatus);
        EXPECT_EQ(deleteStatus, GL_TRUE);
    }
    // Takes the name by reference and sets it to 0.
    GLDeleteProgram(program);
    EXPECT_EQ(program, 0u);
    EXPECT_EQ(TakeGLError(), static_cast<unsigned>(GL_NO_ERROR));
}

TEST_F(GLShaderUtilTest, ExtraShadersAndGeometryAreLinkedAndExtrasStayTheCallers) {
    GLuint library = GLCompileShader(kShadeLibrary, GL_FRAGMENT_SHADER);
    ASSERT_NE(library, 0u);

    GLuint withLibrary = GLCompileProgram(kVertex, kFragment, nullptr, {library});
    ASSERT_NE(withLibrary, 0u);
    // Vertex, fragment and library; the geometry stage below makes it 4.
    EXPECT_EQ(AttachedShaderCount(withLibrary), 3);

    GLuint withGeometry = GLCompileProgram(kVertex, kFragmentAfterGeometry, kGeometry, {library});
    ASSERT_NE(withGeometry, 0u);
    EXPECT_EQ(AttachedShaderCount(withGeometry), 4);

    GLDeleteProgram(withLibrary);
    GLDeleteProgram(withGeometry);
    // Had the library been flagged like the stages, it would have vanished with the last program
    // that held it.
    ASSERT_EQ(glIsShader(library), GL_TRUE);
    // Starts as GL_TRUE so that a query that wrote nothing cannot pass.
    GLint deleteStatus = GL_TRUE;
    glGetShaderiv(library, GL_DELETE_STATUS, &deleteStatus);
    EXPECT_EQ(deleteStatus, GL_FALSE);
    GLDeleteShaders(library);
    EXPECT_EQ(TakeGLError(), static_cast<unsigned>(GL_NO_ERROR));
}

TEST_F(GLShaderUtilTest, BrokenShaderLogsTheCompilerLogAndTheNumberedSource) {
    struct Case {
        const char* vertex;
        const char* fragment;
        const char* geometry;
        const char* brokenSource;
    };
    // One broken source per stage: an undeclared name, a missing semicolon and an undeclared
    // function.
    const char* brokenFragment = "#version 410 core\nout vec4 c;\nvoid main() {\n    c = undefinedThing;\n}";
    const char* brokenVertex = "#version 410 core\nvoid main() { gl_Position = vec4(1.0) }";
    const char* brokenGeometry = "#version 410 core\nlayout(triangles) in;\nvoid main() { nope(); }";
    const Case cases[] = {
        {kVertex, brokenFragment, nullptr, brokenFragment},
        {brokenVertex, kPlainFragment, nullptr, brokenVertex},
        {kVertex, kPlainFragment, brokenGeometry, brokenGeometry},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.brokenSource);
        // A fresh recorder for each case, so that errors[0] belongs to this compilation.
        test::LogRecorder log;
        EXPECT_EQ(GLCompileProgram(c.vertex, c.fragment, c.geometry, {}), 0u);

        std::vector<std::string> errors = log.Texts(kLogError);
        ASSERT_GE(errors.size(), 3u);
        // Searching backwards from position 0 can match at the start alone, which makes this a
        // prefix test. What follows is the driver's own text, so it is checked just for being
        // there.
        EXPECT_EQ(errors[0].rfind("Error compiling shader: ", 0), 0u) << errors[0];
        EXPECT_GT(errors[0].size(), std::string("Error compiling shader: ").size());
        EXPECT_EQ(errors[1], "Shader source:");
        // Every source line, numbered from 1, colon and two blanks.
        std::vector<std::string> expected;
        std::string source(c.brokenSource);
        size_t start = 0;
        for (int number = 1;; ++number) {
            size_t end = source.find('\n', start);
            // On the last line end is npos, and npos - start still exceeds what remains, so substr
            // takes the rest.
            expected.push_back(std::to_string(number) + ":  " + source.substr(start, end - start));
            if (end == std::string::npos) {
                break;
            }
            start = end + 1;
        }
        // Equal sizes make the indexing below valid and show that nothing else was logged: the 5
        // lines of the fragment source give 7 entries.
        ASSERT_EQ(errors.size(), 2 + expected.size());
        for (size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(errors[2 + i], expected[i]);
        }
    }
    EXPECT_EQ(TakeGLError(), static_cast<unsigned>(GL_NO_ERROR));
}

TEST_F(GLShaderUtilTest, LinkFailureLogsTheLinkerLog) {
    test::LogRecorder log;
    // Shade is declared but nothing defines it.
    EXPECT_EQ(GLCompileProgram(kVertex, kFragment, nullptr, {}), 0u);
    std::vector<std::string> errors = log.Texts(kLogError);
    // Both stages compile, so the linker's message is the single entry.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("Error linking program: ", 0), 0u) << errors[0];
    EXPECT_GT(errors[0].size(), std::string("Error linking program: ").size());
}

TEST_F(GLShaderUtilTest, NullSourceIsRefused) {
    test::LogRecorder log;
    EXPECT_EQ(GLCompileShader(nullptr, GL_VERTEX_SHADER), 0u);
    // The vertex source is good, so this call's one null message comes from the fragment stage.
    EXPECT_EQ(GLCompileProgram(kVertex, nullptr, nullptr, {}), 0u);
    EXPECT_EQ(log.Count("source is null"), 2u);
    // GL ignores the name 0 on deletion, so neither call below may raise an error.
    GLuint none = 0;
    GLDeleteProgram(none);
    GLDeleteShaders(0, 0, 0);
    EXPECT_EQ(TakeGLError(), static_cast<unsigned>(GL_NO_ERROR));
}

}  // namespace
}  // namespace qv
