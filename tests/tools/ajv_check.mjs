// Validates each {schema, value} case of a JSON file with ajv and prints one
// JSON array of booleans (valid or not), in case order.
import { readFileSync } from "node:fs";
import Ajv from "ajv";

const cases = JSON.parse(readFileSync(process.argv[2], "utf8"));
const ajv = new Ajv({ strict: false, allErrors: false });
const verdicts = cases.map(({ schema, value }) => ajv.validate(schema, value));
process.stdout.write(JSON.stringify(verdicts) + "\n");
