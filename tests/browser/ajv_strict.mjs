// Compiles each {schema, value} case's schema with ajv in strict mode (an
// unknown keyword or a malformed schema fails the run) and prints one JSON
// array of booleans: whether each value is valid.
import { readFileSync } from "node:fs";
import Ajv from "ajv";

const cases = JSON.parse(readFileSync(process.argv[2], "utf8"));
const ajv = new Ajv({ strict: true, allErrors: false });
const verdicts = cases.map(({ schema, value }) => ajv.compile(schema)(value));
process.stdout.write(JSON.stringify(verdicts) + "\n");
