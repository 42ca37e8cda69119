// The bodies of the ten lighting functions of the lit scene shaders. Written
// in the common ground of GLSL 4.00 and C++ with glm (float literals with f,
// no swizzles, no precision words), so the tests compile and run the very
// same text on the CPU. The leading comment lines stay out of the shader text.

  float Attenuation(float surface_to_light_dist, float light_range) {
    float a = clamp(1.0f - (surface_to_light_dist * surface_to_light_dist) / (light_range * light_range), 0.0f, 1.0f);
    return a * a;
  }

  float PointLightBrightnessNoAttenuation(vec3 position, vec3 normal, vec3 light_pos) {
    vec3 surface_to_light = normalize(light_pos - position);
    return clamp(dot(normal, surface_to_light), 0.0f, 1.0f);
  }

  float PointLightBrightness(vec3 position, vec3 normal, vec3 light_pos, float light_range) {
    vec3 to_light = light_pos - position;
    vec3 surface_to_light = normalize(to_light);
    return clamp(dot(normal, surface_to_light) * Attenuation(length(to_light), light_range), 0.0f, 1.0f);
  }

  float DirectionalLightBrightnessNoAttenuation(vec3 normal, vec3 light_dir) {
    return clamp(dot(normal, normalize(-light_dir)), 0.0f, 1.0f);
  }

  // The brightness falls linearly from full at 85 % of the cone's half-angle
  // to zero at its edge. The cosine is clamped because rounding can push it
  // past 1 on the axis, where acos is undefined.
  float SpotLightBrightnessNoAttenuation(vec3 position, vec3 normal, vec3 light_pos, vec3 light_dir, float light_cone_angle) {
    vec3 surface_to_light = normalize(light_pos - position);
    float angle = degrees(acos(clamp(dot(-surface_to_light, normalize(light_dir)), -1.0f, 1.0f)));
    if (!(angle < light_cone_angle)) {
      return 0.0f;
    }
    float inner_angle = light_cone_angle * 0.85f;
    float softness = clamp((light_cone_angle - angle) / (light_cone_angle - inner_angle), 0.0f, 1.0f);
    return clamp(dot(normal, surface_to_light), 0.0f, 1.0f) * softness;
  }

  float SpotLightBrightness(vec3 position, vec3 normal, vec3 light_pos, vec3 light_dir, float light_range, float light_cone_angle) {
    vec3 to_light = light_pos - position;
    vec3 surface_to_light = normalize(to_light);
    float angle = degrees(acos(clamp(dot(-surface_to_light, normalize(light_dir)), -1.0f, 1.0f)));
    if (!(angle < light_cone_angle)) {
      return 0.0f;
    }
    float inner_angle = light_cone_angle * 0.85f;
    float softness = clamp((light_cone_angle - angle) / (light_cone_angle - inner_angle), 0.0f, 1.0f);
    return clamp(dot(normal, surface_to_light) * Attenuation(length(to_light), light_range), 0.0f, 1.0f) * softness;
  }

  // Light types: 0 directional, 1 point, 2 spot; any other lights nothing.
  float LightBrightnessNoAttenuation(vec3 position, vec3 normal, int light_type, vec3 light_pos, vec3 light_dir, float light_cone_angle) {
    if (light_type == 0) {
      return DirectionalLightBrightnessNoAttenuation(normal, light_dir);
    }
    if (light_type == 1) {
      return PointLightBrightnessNoAttenuation(position, normal, light_pos);
    }
    if (light_type == 2) {
      return SpotLightBrightnessNoAttenuation(position, normal, light_pos, light_dir, light_cone_angle);
    }
    return 0.0f;
  }

  // A range of 0 or less means no attenuation; a directional light is never
  // attenuated.
  float LightBrightness(vec3 position, vec3 normal, int light_type, vec3 light_pos, vec3 light_dir, float light_range, float light_cone_angle) {
    if (light_range <= 0.0f) {
      return LightBrightnessNoAttenuation(position, normal, light_type, light_pos, light_dir, light_cone_angle);
    }
    if (light_type == 0) {
      return DirectionalLightBrightnessNoAttenuation(normal, light_dir);
    }
    if (light_type == 1) {
      return PointLightBrightness(position, normal, light_pos, light_range);
    }
    if (light_type == 2) {
      return SpotLightBrightness(position, normal, light_pos, light_dir, light_range, light_cone_angle);
    }
    return 0.0f;
  }

  // Phong reflection of the ray from the light to the surface (of light_dir
  // for a directional light). A range of 0 means no attenuation, as for the
  // diffuse term, instead of a division by zero; a negative range attenuates
  // like its absolute value.
  float SpecularBrightness(vec3 position, vec3 normal, int light_type, vec3 light_pos, vec3 light_dir, float light_range, vec3 surface_to_camera, float shininess) {
    vec3 incidence = light_type == 0 ? normalize(light_dir) : normalize(position - light_pos);
    float attenuation = light_range == 0.0f ? 1.0f : Attenuation(length(light_pos - position), light_range);
    vec3 reflection = reflect(incidence, normal);
    float cosine = max(0.0f, dot(surface_to_camera, reflection));
    return clamp(pow(cosine, shininess) * attenuation, 0.0f, 1.0f);
  }

  float SpecularBrightnessNoAttenuation(vec3 position, vec3 normal, int light_type, vec3 light_pos, vec3 light_dir, vec3 surface_to_camera, float shininess) {
    vec3 incidence = light_type == 0 ? normalize(light_dir) : normalize(position - light_pos);
    vec3 reflection = reflect(incidence, normal);
    float cosine = max(0.0f, dot(surface_to_camera, reflection));
    return clamp(pow(cosine, shininess), 0.0f, 1.0f);
  }
